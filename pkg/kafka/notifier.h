// The notice sender: a producer made on the first send that manages to
// create one and kept from then on; failures go to the platform's standard
// logger only, never to the caller.
//
// Thread safety: every method may be called from any thread; sends are made
// one at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kafka/producer.h"

namespace kafka {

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

}  // namespace kafka
