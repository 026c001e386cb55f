#include "pkg/kafka/notifier.h"

#include "platform/base/stdlog.h"

namespace kafka {

void Notifier::Send(const std::string& topic, std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  if (producer_ == nullptr) {
    auto [p, err] = GetKafkaProducer(brokers_(), options_);
    if (err) {
      base::stdlog::Println(err.text());
      return;
    }
    producer_ = std::move(p);
  }
  if (base::Error err = producer_->Send(topic, text)) {
    base::stdlog::Printf("kafka SendMessage .... %v \n", err);
  }
}

bool Notifier::HasProducer() const {
  std::lock_guard<std::mutex> l(mu_);
  return producer_ != nullptr;
}

}  // namespace kafka
