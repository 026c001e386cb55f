#include "pkg/kafka/notifier.h"

#include "platform/base/stdlog.h"

namespace kafka {

void Notifier::Send(const std::string& topic, std::string_view text) {
  Producer* producer = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (producer_ == nullptr) {
      auto [p, err] = GetKafkaProducer(brokers_(), options_);
      if (err) {
        base::stdlog::Println(err.text());
        return;
      }
      producer_ = std::move(p);
    }
    producer = producer_.get();
  }
  // Kept for good once made, so sends from several threads (the consumer's
  // lanes) go on in parallel outside the lock.
  if (base::Error err = producer->Send(topic, text)) {
    base::stdlog::Printf("kafka SendMessage .... %v \n", err);
  }
}

bool Notifier::HasProducer() const {
  std::lock_guard<std::mutex> l(mu_);
  return producer_ != nullptr;
}

}  // namespace kafka
