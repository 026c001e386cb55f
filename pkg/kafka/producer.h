// The notice producer: a synchronous Kafka producer and the one send
// operation the service uses. SendMessage creates the process-wide producer
// on its first call and keeps it for the life of the process; it reports
// failures on the platform's standard logger only, never to the caller.
//
// Thread safety: every function and method here may be called from any
// thread; sends through one producer are made one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct rd_kafka_s;

namespace kafka {

// Knobs of the producer that the service leaves at their defaults.
struct ProducerOptions {
  // Further client (librdkafka) properties, set after the service's own.
  std::map<std::string, std::string> client_settings;
  // How long creation waits for a broker to answer before it fails.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// A synchronous producer connected to a set of brokers.
class Producer {
 public:
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Publishes `text` to `topic` without a key and waits until the partition
  // leader has acknowledged it (absent) or the client has given up (the
  // client's error text). Retries happen inside; nothing is sent again here.
  base::Error Send(const std::string& topic, std::string_view text);

 private:
  friend base::Result<std::unique_ptr<Producer>> GetKafkaProducer(const std::vector<std::string>& brokers,
                                                                   const ProducerOptions& options);
  Producer() = default;
  static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);

  struct Probe;
  std::unique_ptr<Probe> probe_;
  rd_kafka_s* rk_ = nullptr;
  std::mutex mu_;  // one send at a time
};

// A producer for the brokers of the service's Kafka section.
base::Result<std::unique_ptr<Producer>> GetKafkaProducer();
// A producer for `brokers`: the settings are checked ("kafka producer config
// invalidate. err: %s") and a broker must answer within the connect timeout
// ("kafak producer create fail. err: %s").
base::Result<std::unique_ptr<Producer>> GetKafkaProducer(const std::vector<std::string>& brokers,
                                                         const ProducerOptions& options = {});

// Sends notices through a producer made on the first send that manages to
// create one and kept from then on. The brokers are read, from `brokers`,
// only when a producer is being created.
class Notifier {
 public:
  using BrokersSource = std::function<std::vector<std::string>()>;
  explicit Notifier(BrokersSource brokers, ProducerOptions options = {})
      : brokers_(std::move(brokers)), options_(std::move(options)) {}

  // Publishes `text` to `topic`. A producer that cannot be created, or a
  // send that fails, is written to the standard logger; nothing is returned.
  void Send(const std::string& topic, std::string_view text);

  // Whether a producer has been created and kept.
  bool HasProducer() const;

 private:
  BrokersSource brokers_;
  ProducerOptions options_;
  mutable std::mutex mu_;
  std::unique_ptr<Producer> producer_;
};

// Publishes `text` to `topic` through the process-wide notice producer,
// which reads the brokers of the service's Kafka section when it is created.
void SendMessage(const std::string& topic, const std::string& text);

}  // namespace kafka
