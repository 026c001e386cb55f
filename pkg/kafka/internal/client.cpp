#include "pkg/kafka/internal/client.h"

#include <algorithm>

#include "lib/logs/logs.h"
#include "pkg/kafka/client_env.h"
#include "platform/base/format.h"

namespace kafka::internal {

void ClientConf::Set(const std::string& name, const std::string& value) {
  // The record is for printing: a secret's value is kept masked.
  values_[name] = Shown(name, value);
  if (err_) return;
  char errstr[512];
  if (rd_kafka_conf_set(conf_, name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::string text = errstr;
    if (IsSecretProperty(name) && !value.empty()) {
      const std::string mask = Shown(name, value);
      for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + mask.size())) {
        text.replace(at, value.size(), mask);
      }
    }
    err_ = base::Error::New(std::move(text));
  }
}

base::Error ClientConf::TakeError() {
  base::Error e = err_;
  err_ = base::Error();
  return e;
}

base::Result<std::string> BootstrapList(const std::vector<std::string>& brokers) {
  std::string list;
  for (const auto& b : brokers) {
    if (b.empty()) continue;
    if (!list.empty()) list += ',';
    list += b;
  }
  if (list.empty()) return base::Error::New("no broker address configured");
  return list;
}

void ProbeState::Note(rd_kafka_resp_err_t err, const char* reason) {
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    all_down = true;
    if (last_error.empty()) last_error = reason;
    return;
  }
  last_error = reason;
}

base::Error ProbeBrokers(rd_kafka_t* rk, const ProbeState& state, std::chrono::milliseconds timeout,
                         const std::stop_token& stop) {
  // Metadata for no topic asks only for the brokers. Short first waits let a
  // refused connection end the probe early; each wait doubles so that a slow
  // broker is still heard (capped at 2 s with a stop token, as none is cut).
  int slice_ms = 50;
  const int max_slice_ms = stop.stop_possible() ? 2000 : 5000;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TRANSPORT;
  for (;;) {
    rd_kafka_poll(rk, 0);
    if (stop.stop_requested()) return base::Error::New("cut short by the stop");
    if (state.all_down) return base::Errorf("all brokers are down: %s", state.last_error);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const rd_kafka_metadata_t* md = nullptr;
    last = rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(std::min<int64_t>(left.count(), slice_ms)));
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return {};
    }
    slice_ms = std::min(slice_ms * 2, max_slice_ms);
  }
  if (!state.last_error.empty()) {
    return base::Errorf("no broker answered within %d ms: %s", timeout.count(), state.last_error);
  }
  return base::Errorf("no broker answered within %d ms: %s", timeout.count(), rd_kafka_err2str(last));
}

const std::vector<std::pair<std::string, std::string>>& ConsumerSettings() {
  // The service's consumer settings in librdkafka's terms. Consumer errors
  // and rebalance notifications reach the loop through the error and
  // rebalance callbacks, which the loop's poll serves; they are set on the
  // handle, not here.
  static const std::vector<std::pair<std::string, std::string>> kSettings = {
      // Kafka protocol version 0.10.0.0. Version negotiation stays on
      // (brokers, the test cluster among them, need it to serve a group);
      // the fallback names the version assumed should a broker not answer.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.10.0.0"},
      // No TLS and no SASL on the broker connections.
      {"security.protocol", "plaintext"},
      // A partition without a committed offset starts at the oldest message.
      {"auto.offset.reset", "earliest"},
      // Bound by the group: range assignment, 30 s membership timeout, a
      // heartbeat every 3 s.
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", "30000"},
      {"heartbeat.interval.ms", "3000"},
      // Marked offsets: the loop stores a message's offset itself (offset
      // store, not the automatic one) and the client commits what is stored
      // every second and once more on close. A failed commit is tried again
      // by the next commit round.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
      // The prefetch queue: 10,000 messages a partition, 16 MiB in all, a
      // few seconds of the loop's work; the client's defaults (100,000, 64
      // MiB) would hold a whole backlog in memory.
      {"queued.min.messages", "10000"},
      {"queued.max.messages.kbytes", "16384"},
  };
  return kSettings;
}

const std::vector<std::pair<std::string, std::string>>& ProducerSettings() {
  // The service's producer settings, in librdkafka's terms.
  static const std::vector<std::pair<std::string, std::string>> kSettings = {
      // Kafka protocol version 0.8.2.0 as the fallback; version negotiation
      // stays on, as brokers that speak newer versions expect.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.8.2.0"},
      // No SASL and no TLS on the broker connections.
      {"security.protocol", "plaintext"},
      // Acknowledgement by the partition leader alone.
      {"request.required.acks", "1"},
      // A failed delivery is retried up to 3 times, 100 ms apart.
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      // No compression; messages up to 1,000,000 bytes.
      {"compression.codec", "none"},
      {"message.max.bytes", "1000000"},
      // The partition is chosen by hashing the key, at random for a message
      // without one; without sticky batching every keyless message is placed
      // on its own.
      {"partitioner", "consistent_random"},
      {"sticky.partitioning.linger.ms", "0"},
      // A synchronous send blocks the event thread, so it is bounded: the whole
      // delivery within 10 s, and a topic the cluster reports unknown is given
      // up after 1 s.
      {"message.timeout.ms", "10000"},
      {"topic.metadata.propagation.max.ms", "1000"},
      // Send at once rather than waiting to fill a batch.
      {"linger.ms", "0"},
  };
  return kSettings;
}

void LogToDebug(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  logs::Debugf("%s %s: %s", rd_kafka_name(rk), fac, buf);
}

}  // namespace kafka::internal
