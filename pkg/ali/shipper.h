// The core of log-service shipping, over a section getter instead of the
// process-wide configuration, so tests and the benchmark can drive it. The
// producer handle is written once by StartProducer (release) and read by
// every SendLog (acquire); the producer is owned by the Shipper and lives as
// long as it does. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/sls/producer.h"

namespace metrics {
class Writer;
}

namespace ali {

// The log-service settings the shipper reads: the service's alilog section,
// handed over by the caller.
struct Settings {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string Topic;
};

class Shipper {
 public:
  using SectionFn = std::function<Settings()>;
  // Changes applied to the producer settings after they were built (tests:
  // a small held total, short waits).
  using AdjustFn = std::function<void(sls::ProducerConfig&)>;

  explicit Shipper(SectionFn section, AdjustFn adjust = {});
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  void StartProducer();
  bool SendLog(const std::string& logstore, const std::string& source,
               const std::unordered_map<std::string, std::string>& record, std::function<void(bool)> done = {});
  int64_t Drain(std::chrono::milliseconds bound);

  // The producer, or null before StartProducer or with an empty endpoint.
  sls::Producer* producer() const { return handle_.load(std::memory_order_acquire); }
  // Records dropped because no producer was there to take them.
  int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  SectionFn section_;
  AdjustFn adjust_;
  std::unique_ptr<sls::Producer> owned_;  // written once, before handle_
  std::atomic<sls::Producer*> handle_{nullptr};
  std::atomic<int64_t> dropped_{0};
};

// Writes the shipper's figures (entries handed over, delivered, dropped and
// refused, bytes held, batches by outcome) for one scrape; zeros while it
// has no producer.
void ReportFigures(const Shipper& shipper, metrics::Writer& w);

// The producer settings the service runs with, from the alilog section.
sls::ProducerConfig ProducerSettings(const Settings& section);

}  // namespace ali
