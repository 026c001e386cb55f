#include "pkg/kafka/consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <memory>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/consumer.h"
#include "platform/base/format.h"
#include "platform/base/sync.h"

namespace kafka {

namespace internal {

Consumer::Consumer(std::string tag, const ConsumerOptions& options)
    : tag_(std::move(tag)),
      options_(options),
      waker_(std::make_shared<Waker>()),
      tracker_(std::make_shared<OffsetTracker>([w = waker_](const OffsetTracker::Finished& f) { w->Finished(f); })) {
  if (options_.lanes > 1) {
    // ResumeRelieved resumes a partition at half of each limit.
    waker_->at_resume_counts_only = true;
    waker_->resume_in_partition = options_.lane_max_unfinished_per_partition / 2;
    waker_->resume_total = options_.lane_max_unfinished / 2;
  }
}

Consumer::~Consumer() {
  // Queued work holds messages, which must be gone before the handle is.
  lanes_.reset();
  waker_->Set(nullptr);
  if (rkt_ != nullptr) rd_kafka_topic_destroy(rkt_);
  if (queue_ != nullptr) rd_kafka_queue_destroy(queue_);
  if (rk_ != nullptr) {
    rd_kafka_destroy_flags(rk_, closed_ ? 0 : RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
}

void Consumer::OnError(rd_kafka_t* /*rk*/, int err, const char* reason, void* opaque) {
  auto* c = static_cast<Consumer*>(opaque);
  if (c->probing_) {
    c->probe_.Note(static_cast<rd_kafka_resp_err_t>(err), reason);
    return;
  }
  logs::Errorf("[%s] kafka consumer error: %s", c->tag_, reason);
}

int Consumer::OnStatistics(rd_kafka_t* /*rk*/, char* json, size_t len, void* opaque) {
  static_cast<Consumer*>(opaque)->metrics_.Statistics(std::string_view(json, len));
  return 0;  // the client frees the text
}

base::Error Consumer::Configure(ClientConf* conf, const SettingsSource& settings) {
  for (const auto& [k, v] : ConsumerSettings()) conf->Set(k, v);
  if (options_.lanes > 1) {
    // A partition resumed after back-pressure fetches only once the fetch
    // in flight for the others returns, which a broker holds up to the
    // fetch wait when it has nothing new: a short wait keeps the lanes fed.
    conf->Set("fetch.wait.max.ms", "50");
  }
  for (const auto& [k, v] : options_.client_settings) conf->Set(k, v);
  if (base::Error err = conf->TakeError()) {
    return base::Errorf("kafka consumer config invalidate. config: %v. err: %v", conf->Values(), err.text());
  }

  Settings s = settings();
  auto [bootstrap, berr] = BootstrapList(s.Brokers);
  if (berr) return base::Errorf("create kafka consumer error: %s", berr.text());
  conf->Set("bootstrap.servers", bootstrap);
  conf->Set("group.id", s.GroupID);
  if (base::Error err = conf->TakeError()) return base::Errorf("create kafka consumer error: %s", err.text());
  // Per-partition lag and committed offset come from the client's reports,
  // handed over inside the loop's poll.
  if (int64_t ms = StatisticsIntervalMs(); ms > 0) {
    conf->Set("statistics.interval.ms", std::to_string(ms));
    if (base::Error err = conf->TakeError()) return base::Errorf("create kafka consumer error: %s", err.text());
    rd_kafka_conf_set_stats_cb(conf->get(), &Consumer::OnStatistics);
  }
  return {};
}

base::Error Consumer::Create(const std::string& topic, const SettingsSource& settings) {
  ClientConf conf;
  if (base::Error err = Configure(&conf, settings)) return err;
  rd_kafka_conf_set_opaque(conf.get(), this);
  rd_kafka_conf_set_error_cb(conf.get(), &Consumer::OnError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), &Consumer::OnRebalance);
  rd_kafka_conf_set_log_cb(conf.get(), &LogToDebug);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  // A bootstrap address that does not resolve yet fails here too.
  if (rk == nullptr) {
    return base::Errorf("create kafka consumer error: %s", errstr).WithClass(base::FailureClass::kConnection);
  }
  conf.Release();
  rk_ = rk;

  // The client connects lazily: a broker must answer before the consumer
  // counts as created.
  if (base::Error err = ProbeBrokers(rk_, probe_, options_.connect_timeout)) {
    return base::Errorf("create kafka consumer error: %s", err.text()).WithClass(base::FailureClass::kConnection);
  }
  probing_ = false;

  rd_kafka_poll_set_consumer(rk_);
  queue_ = rd_kafka_queue_get_consumer(rk_);
  waker_->Set(queue_);
  topic_ = topic;
  rkt_ = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (rkt_ == nullptr) {
    return base::Errorf("create kafka consumer error: %s", rd_kafka_err2str(rd_kafka_last_error()))
        .WithClass(base::FailureClass::kConnection);
  }
  PartitionList topics;
  topics.Add(topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk_, topics.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("create kafka consumer error: %s", rd_kafka_err2str(err))
        .WithClass(base::FailureClass::kConnection);
  }
  if (options_.lanes > 1) {
    lanes_ = std::make_unique<Lanes>(options_.lanes);
    if (options_.lane_hold_check) lanes_->SetHoldCheck(options_.lane_hold_check, std::chrono::milliseconds(250));
  }
  return {};
}

}  // namespace internal

namespace {

// A ready group consumer subscribed to `topic` alone, whose lines are tagged
// with `tag`, or the reason it could not be made.
base::Result<std::unique_ptr<internal::Consumer>> getKafkaConsumer(const std::string& topic,
                                                                   const SettingsSource& settings,
                                                                   const std::string& tag,
                                                                   const ConsumerOptions& options) {
  auto consumer = std::make_unique<internal::Consumer>(tag, options);
  if (base::Error err = consumer->Create(topic, settings)) return err;
  return consumer;
}

}  // namespace

void StartKafkaConsumer(std::stop_token stop, const EventFunc& fn, const std::string& topic,
                        const SettingsSource& settings, const ConsumerOptions& options) {
  const std::string group = settings().GroupID;
  logs::Infof("[%s] starts up kafka consumer...", group);
  auto backoff = options.retry_backoff_min;
  while (!stop.stop_requested()) {
    auto [consumer, err] = getKafkaConsumer(topic, settings, group, options);
    if (err) {
      logs::Error(err.text());
      // Wrong settings or no broker at all stay so; anything else (no
      // broker answered, for one) may pass: try again until the stop.
      if (!err.retryable()) break;
      if (!base::SleepFor(stop, backoff)) break;
      backoff = std::min(backoff * 2, options.retry_backoff_max);
      continue;
    }
    consumer->Run(stop, fn);
    logs::Infof("[%s] stop kafka consumer...", group);
    consumer->StorePositions();
    if (options.before_close) options.before_close();
    consumer->StorePositions();
    if (base::Error cerr = consumer->Close()) {
      logs::Errorf("[%s] stop kafka consumer error: %s", group, cerr.text());
      if (options.on_close_failed) options.on_close_failed();
    }
    break;
  }
  if (options.on_closed) options.on_closed();
}

}  // namespace kafka
