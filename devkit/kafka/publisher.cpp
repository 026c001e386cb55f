/*
 * Wraps a librdkafka producer whose delivery reports drive the error handling. Connect builds the
 * client and gives it a pointer to the Publisher; Enqueue and Publish hand messages to the
 * client's queue, and OnDelivery later counts a success or keeps the first failure for Flush to
 * return. The reports run inside rd_kafka_poll and rd_kafka_flush on the calling thread, so the
 * counters need no lock. PublishJsonLines queues a whole stream and flushes once at its end.
 */
#include "devkit/kafka/publisher.h"

#include <librdkafka/rdkafka.h>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace devkit::kafka {

namespace {
// Replaces librdkafka's default logger, which writes to standard error; callers learn of failures
// through base::Error.
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}
}  // namespace

void Publisher::OnDelivery(rd_kafka_s* rk, const void* msg, void* opaque) {
  auto* self = static_cast<Publisher*>(opaque);
  const auto* m = static_cast<const rd_kafka_message_t*>(msg);
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++self->delivered_;
  } else if (self->failed_err_ == 0) {
    // Later failures are dropped until Flush clears the code, so the first cause is the one
    // reported.
    self->failed_err_ = m->err;
  }
}

base::Result<std::unique_ptr<Publisher>> Publisher::Connect(const std::string& bootstrap,
                                                            const std::map<std::string, std::string>& settings) {
  std::unique_ptr<Publisher> p(new Publisher());
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  auto set = [&](const std::string& k, const std::string& v) -> base::Error {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return base::Errorf("publisher setting %s: %s", k, errstr);
    }
    return {};
  };
  base::Error err = set("bootstrap.servers", bootstrap);
  if (!err) err = set("linger.ms", "1");
  if (!err) err = set("message.timeout.ms", "10000");
  // Caller settings follow the defaults and replace them: {"linger.ms", "5"} overrides the 1 set
  // above. Once a setting fails the rest are skipped, so err keeps the first failure.
  for (const auto& [k, v] : settings) {
    if (!err) err = set(k, v);
  }
  if (err) {
    rd_kafka_conf_destroy(conf);
    return err;
  }
  // The client keeps this raw pointer. The Publisher lives on the heap, so moving the unique_ptr
  // out to the caller leaves it valid.
  rd_kafka_conf_set_opaque(conf, p.get());
  rd_kafka_conf_set_dr_msg_cb(
      conf, [](rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque) { OnDelivery(rk, m, opaque); });
  // On success the client takes ownership of conf; on failure it stays with us and must be
  // destroyed here.
  p->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (p->rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("publisher: %s", errstr);
  }
  return p;
}

Publisher::~Publisher() {
  // rk_ is still null when Connect gave up early. The flush serves delivery reports that use this
  // object, so it has to come before the destroy.
  if (rk_ != nullptr) {
    rd_kafka_flush(rk_, 5000);
    rd_kafka_destroy(rk_);
  }
}

base::Error Publisher::Enqueue(const std::string& topic, std::string_view value, int32_t partition) {
  for (;;) {
    // RD_KAFKA_MSG_F_COPY makes the client copy the value, so the caller's buffer may go away once
    // this returns.
    rd_kafka_resp_err_t err = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                                                RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      // Messages leave the queue's count when their delivery reports are served, so without this
      // poll the retry might never find room.
      rd_kafka_poll(rk_, 10);
      continue;
    }
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("publish to %s: %s", topic, rd_kafka_err2str(err));
    rd_kafka_poll(rk_, 0);
    return {};
  }
}

base::Error Publisher::Flush(std::chrono::milliseconds timeout) {
  rd_kafka_resp_err_t err = rd_kafka_flush(rk_, static_cast<int>(timeout.count()));
  rd_kafka_poll(rk_, 0);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("publish flush: %s", rd_kafka_err2str(err));
  if (failed_err_ != 0) {
    auto code = static_cast<rd_kafka_resp_err_t>(failed_err_);
    // Cleared so that one failed delivery is reported by one Flush and does not fail the next.
    failed_err_ = 0;
    return base::Errorf("publish: %s", rd_kafka_err2str(code));
  }
  return {};
}

// The flush waits for everything queued so far, so the error returned can belong to an earlier
// Enqueue. A full queue is returned as an error here, not retried.
base::Error Publisher::Publish(const std::string& topic, std::string_view value, int32_t partition,
                               std::optional<std::string_view> key) {
  rd_kafka_resp_err_t err;
  if (key) {
    err = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                            RD_KAFKA_V_KEY(const_cast<char*>(key->data()), key->size()),
                            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  } else {
    err = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("publish to %s: %s", topic, rd_kafka_err2str(err));
  return Flush();
}

base::Result<PublishReport> PublishJsonLines(std::istream& in, Publisher& publisher, const std::string& topic,
                                             std::ostream& errors) {
  PublishReport report;
  std::string line;
  int64_t number = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so that messages give the position in the input, blank
    // lines included.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!nlohmann::json::accept(line)) {
      errors << base::Sprintf("line %d: not a JSON value, not sent: %s\n", number, line);
      ++report.rejected;
      continue;
    }
    if (base::Error err = publisher.Enqueue(topic, line)) return err;
    // Counts queued lines; the report is returned only if the final Flush succeeds.
    ++report.sent;
  }
  if (in.bad()) return base::Error::New("read error on input");
  if (base::Error err = publisher.Flush()) return err;
  return report;
}

}  // namespace devkit::kafka
