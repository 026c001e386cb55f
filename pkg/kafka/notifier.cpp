/*
 * Publishes text notices through one lazily created producer and counts each attempt as sent or
 * failed. The mutex guards the creation and lookup of the producer, while publishing runs after it
 * is released.
 */
#include "pkg/kafka/notifier.h"

#include "platform/base/stdlog.h"
#include "platform/metrics/metrics.h"

namespace kafka {

namespace {

// The counters are looked up once and kept in statics; an outcome other than "sent" counts as
// failed.
metrics::Counter& Notices(std::string_view outcome) {
  static auto* f = new metrics::CounterFamily("roomsub_notices_total",
                                              "Dissolve notices published, by outcome (sent, failed).", {"outcome"});
  static metrics::Counter& sent = f->With({"sent"});
  static metrics::Counter& failed = f->With({"failed"});
  return outcome == "sent" ? sent : failed;
}

}  // namespace

void Notifier::Send(const std::string& topic, std::string_view text) {
  Producer* producer = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (producer_ == nullptr) {
      // Creating under the lock keeps two first senders from each making a producer. On failure
      // producer_ stays null, so the next Send reads the brokers and tries again.
      auto [p, err] = GetKafkaProducer(brokers_(), options_);
      if (err) {
        base::stdlog::Println(err.text());
        Notices("failed").Inc();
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
    Notices("failed").Inc();
    return;
  }
  Notices("sent").Inc();
}

bool Notifier::HasProducer() const {
  std::lock_guard<std::mutex> l(mu_);
  return producer_ != nullptr;
}

}  // namespace kafka
