// Throughput of the consumer-group loop against librdkafka's mock cluster:
// messages per second through StartKafkaConsumer with a per-event function
// that does nothing but ask for a commit, beside a raw librdkafka consume
// loop with the same client settings that marks every message the same way.
// Both read the same 200,000 small messages, each as a fresh group. Each
// side pauses on its first message until the client has fetched the rest
// (kPrefetchWait), and the rate is taken from the second message to the
// last: neither the group join nor the client's fetching is in it, only the
// loop over messages that are there. (Timed from the first message, the
// figure was the fetcher's: the client stops fetching while its queue holds
// queued.min.messages and looks again only about a second later, so a loop
// that drains the queue slower than the client fills it waited that second,
// and one that was a microsecond a message slower showed a tenth of the
// rate.) Several alternating rounds; the best of each is reported.
//
// Then the notice producer: the mean time of one synchronous Producer::Send
// (publish and wait for the leader's acknowledgement) beside a raw
// librdkafka produce-and-poll loop with acks=1 and no linger.
//
// The mock brokers keep about 5 MiB per partition, so the messages are
// spread over enough partitions to be all retained; fetch.wait.max.ms is set
// low on both sides alike.
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "lib/logs/logs.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/internal/client.h"
#include "pkg/kafka/producer.h"
#include "platform/base/format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200000;
constexpr int kPartitions = 8;
constexpr int kRounds = 3;
// Both sides alike: a short fetch wait, and the client's default prefetch
// bounds. The service bounds its prefetch for a loop that waits on its
// database; a no-op loop drains such a queue in milliseconds and then waits
// for the client to fetch again, which would measure the client's refetch
// delay rather than the loop.
const std::map<std::string, std::string> kExtra = {
    {"fetch.wait.max.ms", "10"}, {"queued.min.messages", "1000000"}, {"queued.max.messages.kbytes", "65536"}};
// Long enough for the client to fetch the whole stream (12 MiB over a
// loopback connection) while the loop holds its first message.
constexpr auto kPrefetchWait = std::chrono::milliseconds(1500);

// Messages per second from the second message (`first`) to the last.
double Rate(Clock::time_point first, Clock::time_point last) {
  double secs = std::chrono::duration<double>(last - first).count();
  return secs > 0 ? (kMessages - 2) / secs : 0;
}

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// The raw loop: the loop's client settings, poll, mark, repeat.
double RawRound(const std::string& bootstrap, const std::string& topic, const std::string& group) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& k, const std::string& v) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "bench_kafka: %s: %s\n", k.c_str(), errstr);
      std::exit(1);
    }
  };
  for (const auto& [k, v] : kafka::internal::ConsumerSettings()) set(k, v);
  for (const auto& [k, v] : kExtra) set(k, v);
  set("bootstrap.servers", bootstrap);
  set("group.id", group);
  rd_kafka_conf_set_log_cb(conf, Quiet);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "bench_kafka: %s\n", errstr);
    std::exit(1);
  }
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  int n = 0;
  Clock::time_point first, last;
  while (n < kMessages) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 1000);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (n == 0) std::this_thread::sleep_for(kPrefetchWait);
      if (n == 1) first = Clock::now();
      rd_kafka_offset_store(m->rkt, m->partition, m->offset);
      if (++n == kMessages) last = Clock::now();
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return Rate(first, last);
}

double LoopRound(const std::string& bootstrap, const std::string& topic, const std::string& group) {
  kafka::ConsumerOptions options;
  options.client_settings = kExtra;
  std::stop_source stop;
  int n = 0;
  Clock::time_point first, last;
  kafka::StartKafkaConsumer(
      stop.get_token(),
      [&](const kafka::Message&) {
        if (n == 0) std::this_thread::sleep_for(kPrefetchWait);
        if (n == 1) first = Clock::now();
        if (++n == kMessages) {
          last = Clock::now();
          stop.request_stop();
        }
        return kafka::Verdict(true);
      },
      topic,
      [&] {
        return kafka::Settings{{bootstrap}, group};
      },
      options);
  if (n < kMessages) {
    std::fprintf(stderr, "bench_kafka: the loop ended after %d messages\n", n);
    std::exit(1);
  }
  return Rate(first, last);
}

constexpr int kSends = 5000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Mean microseconds of one raw synchronous produce: produce, then poll until
// its delivery report has been served.
double RawSendMicros(const std::string& bootstrap, const std::string& topic) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (auto [k, v] : {std::pair{"bootstrap.servers", bootstrap.c_str()}, {"acks", "1"}, {"linger.ms", "0"}}) {
    if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "bench_kafka: %s\n", errstr);
      std::exit(1);
    }
  }
  rd_kafka_conf_set_log_cb(conf, Quiet);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    *static_cast<std::atomic<int>*>(m->_private) = m->err == RD_KAFKA_RESP_ERR_NO_ERROR ? 1 : 2;
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "bench_kafka: %s\n", errstr);
    std::exit(1);
  }
  const std::string value = R"({"content":"notice","ids":[42],"title":"t"})";
  auto send = [&] {
    std::atomic<int> done{0};
    if (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&done),
                          RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::exit(1);
    }
    while (done == 0) rd_kafka_poll(rk, 100);
    if (done != 1) std::exit(1);
  };
  send();  // connects
  const auto t0 = Clock::now();
  for (int i = 0; i < kSends; ++i) send();
  const double us = Micros(Clock::now() - t0) / kSends;
  rd_kafka_destroy(rk);
  return us;
}

double ProducerSendMicros(const std::string& bootstrap, const std::string& topic) {
  auto [p, err] = kafka::GetKafkaProducer({bootstrap});
  if (err) {
    std::fprintf(stderr, "bench_kafka: %s\n", err.text().c_str());
    std::exit(1);
  }
  const std::string value = R"({"content":"notice","ids":[42],"title":"t"})";
  if (p->Send(topic, value)) std::exit(1);
  const auto t0 = Clock::now();
  for (int i = 0; i < kSends; ++i) {
    if (base::Error e = p->Send(topic, value)) {
      std::fprintf(stderr, "bench_kafka: %s\n", e.text().c_str());
      std::exit(1);
    }
  }
  return Micros(Clock::now() - t0) / kSends;
}

}  // namespace

int main() {
  logs::Init("", "", 0, false);  // errors only: the loop's info lines are not measured
  auto [cluster, err] = devkit::kafka::MockCluster::Start();
  if (err) {
    std::fprintf(stderr, "bench_kafka: %s\n", err.text().c_str());
    return 1;
  }
  const std::string topic = "bench-events";
  if (base::Error e = cluster->CreateTopic(topic, kPartitions)) {
    std::fprintf(stderr, "bench_kafka: %s\n", e.text().c_str());
    return 1;
  }
  {
    auto [pub, perr] = devkit::kafka::Publisher::Connect(cluster->Bootstrap(), {{"linger.ms", "5"}});
    if (perr) {
      std::fprintf(stderr, "bench_kafka: %s\n", perr.text().c_str());
      return 1;
    }
    for (int i = 0; i < kMessages; ++i) {
      std::string v = base::Sprintf(R"({"flag":"1","uuid":"bench-%08d","room_number":"%d"})", i, i % 1000);
      if (base::Error e = pub->Enqueue(topic, v, i % kPartitions)) {
        std::fprintf(stderr, "bench_kafka: %s\n", e.text().c_str());
        return 1;
      }
    }
    if (base::Error e = pub->Flush(std::chrono::seconds(60))) {
      std::fprintf(stderr, "bench_kafka: %s\n", e.text().c_str());
      return 1;
    }
  }

  double raw = 0, loop = 0;
  for (int r = 0; r < kRounds; ++r) {
    raw = std::max(raw, RawRound(cluster->Bootstrap(), topic, "bench-raw-" + std::to_string(r)));
    loop = std::max(loop, LoopRound(cluster->Bootstrap(), topic, "bench-loop-" + std::to_string(r)));
  }
  base::Printf("kafka consume, %d messages over %d partitions, best of %d rounds\n", kMessages, kPartitions, kRounds);
  base::Printf("raw librdkafka consume loop: %.0f msg/s\n", raw);
  base::Printf("StartKafkaConsumer (no-op, commit): %.0f msg/s\n", loop);
  base::Printf("ratio: consumer_vs_raw %.3f\n", raw > 0 ? loop / raw : 0.0);

  const std::string notices = "bench-notices";
  if (base::Error e = cluster->CreateTopic(notices, 1)) {
    std::fprintf(stderr, "bench_kafka: %s\n", e.text().c_str());
    return 1;
  }
  double raw_us = 1e18, ours_us = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    raw_us = std::min(raw_us, RawSendMicros(cluster->Bootstrap(), notices));
    ours_us = std::min(ours_us, ProducerSendMicros(cluster->Bootstrap(), notices));
  }
  base::Printf("synchronous notice send, %d sends, best of %d rounds\n", kSends, kRounds);
  base::Printf("raw librdkafka produce and wait: %.1f us per send\n", raw_us);
  base::Printf("Producer::Send: %.1f us per send\n", ours_us);
  base::Printf("ratio: producer_send_vs_raw_rate %.3f\n", ours_us > 0 ? raw_us / ours_us : 0.0);
  return 0;
}
