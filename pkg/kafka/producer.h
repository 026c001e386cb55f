// A synchronous Kafka producer with the service's producer settings. Any
// thread may call it; sends from several threads are in flight together,
// each waiting for its own delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"

struct rd_kafka_s;

namespace kafka {

// Knobs of the producer that the service leaves at their defaults.
struct ProducerOptions {
  // Further client (librdkafka) properties, set after the service's own.
  std::map<std::string, std::string> client_settings;
  // How long creation waits for a broker to answer before it fails.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Creation gives up (an error) soon after a stop is requested here.
  std::stop_token stop;
};

// A synchronous producer connected to a set of brokers.
class Producer {
 public:
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Publishes `text` to `topic` without a key and waits for the leader's
  // acknowledgement (absent) or the client's giving up (its text). A stop
  // ends the wait within 100 ms with an error; it may still be delivered.
  base::Error Send(const std::string& topic, std::string_view text, const std::stop_token& stop = {});

 private:
  friend base::Result<std::unique_ptr<Producer>> GetKafkaProducer(const std::vector<std::string>& brokers,
                                                                  const ProducerOptions& options);
  Producer() = default;
  static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);

  struct Probe;
  std::unique_ptr<Probe> probe_;
  rd_kafka_s* rk_ = nullptr;
  // The senders' waits: one of them at a time serves the client's delivery
  // reports (polling_), for everyone; the others wait for theirs on cv_.
  base::Mutex mu_;
  base::CondVar cv_;
  bool polling_ GUARDED_BY(mu_) = false;
};

// A producer for `brokers`: its settings checked ("kafka producer config
// invalidate. err: %s") and a broker answering within the connect timeout
// ("kafak producer create fail. err: %s"; also when options.stop cuts it).
base::Result<std::unique_ptr<Producer>> GetKafkaProducer(const std::vector<std::string>& brokers,
                                                         const ProducerOptions& options = {});

}  // namespace kafka
