// A plain Kafka producer for tests, benchmarks and the kafkapublish program:
// publishes raw values (optionally to a chosen partition, with or without a
// key) and waits for their delivery. Not the service's notice producer.
//
// Thread safety: one Publisher is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/base/error.h"

struct rd_kafka_s;

namespace devkit::kafka {

class Publisher {
 public:
  // A producer for `bootstrap` ("host:port,..."); `settings` are extra
  // librdkafka properties (for example {"linger.ms", "5"}).
  static base::Result<std::unique_ptr<Publisher>> Connect(const std::string& bootstrap,
                                                          const std::map<std::string, std::string>& settings = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sends one message and waits until it is delivered or has failed.
  // partition -1 leaves the choice to the client.
  base::Error Publish(const std::string& topic, std::string_view value, int32_t partition = -1,
                      std::optional<std::string_view> key = std::nullopt);

  // Queues one message without waiting (blocking only while the client's
  // queue is full); Flush() reports the first failed delivery.
  base::Error Enqueue(const std::string& topic, std::string_view value, int32_t partition = -1);
  base::Error Flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Messages delivered so far (acknowledged by the broker).
  int64_t Delivered() const { return delivered_; }

 private:
  Publisher() = default;
  static void OnDelivery(rd_kafka_s* rk, const void* msg, void* opaque);
  rd_kafka_s* rk_ = nullptr;
  int64_t delivered_ = 0;
  int failed_err_ = 0;  // first delivery error code since the last Flush
};

// Reads JSON values, one per line, from `in` and publishes each to `topic`.
// Blank lines are skipped. A line that is not valid JSON is not sent: it is
// reported on `errors` with its line number and the count of rejected lines
// goes up; the rest is still sent.
struct PublishReport {
  int64_t sent = 0;
  int64_t rejected = 0;
};
base::Result<PublishReport> PublishJsonLines(std::istream& in, Publisher& publisher, const std::string& topic,
                                             std::ostream& errors);

}  // namespace devkit::kafka
