#include "pkg/kafka/notifier.h"

#include "platform/base/format.h"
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

Notifier::Notifier(BrokersSource brokers, ProducerOptions options, std::stop_token stop)
    : brokers_(std::move(brokers)), options_(std::move(options)), stop_(std::move(stop)) {
  if (!options_.stop.stop_possible()) options_.stop = stop_;
}

Producer* Notifier::GetProducer(base::Error* err) {
  base::MutexLock l(&mu_);
  if (producer_ != nullptr) return producer_.get();
  if (creating_) {
    // Another sender is creating the producer (its broker probe may take
    // the whole connect timeout): share its outcome rather than paying the
    // same wait again one after another.
    const uint64_t round = round_;
    if (!created_.Wait(&mu_, stop_, [&]() REQUIRES(mu_) { return round_ != round; })) {
      *err = base::Error::New("kafak producer create fail. err: cut short by the stop");
      return nullptr;
    }
    if (producer_ != nullptr) return producer_.get();
    *err = last_failure_;
    return nullptr;
  }
  if (stop_.stop_requested()) {
    *err = base::Error::New("kafak producer create fail. err: cut short by the stop");
    return nullptr;
  }
  creating_ = true;
  l.Unlock();
  // Neither the brokers' source nor the probe runs under the lock.
  auto [p, cerr] = GetKafkaProducer(brokers_(), options_);
  l.Lock();
  creating_ = false;
  ++round_;
  last_failure_ = cerr;
  if (!cerr) producer_ = std::move(p);
  created_.SignalAll();
  if (cerr) {
    *err = cerr;
    return nullptr;
  }
  return producer_.get();
}

base::Error Notifier::Send(const std::string& topic, std::string_view text) {
  base::Error err;
  Producer* producer = GetProducer(&err);
  if (producer == nullptr) {
    base::stdlog::Println(err.text());
    Notices("failed").Inc();
    return err.WithClass(base::FailureClass::kConnection);
  }
  // Kept for good once made, so sends from several threads (the consumer's
  // lanes) go on in parallel outside the lock.
  if (base::Error serr = producer->Send(topic, text, stop_)) {
    base::stdlog::Printf("kafka SendMessage .... %v \n", serr);
    Notices("failed").Inc();
    return base::Error::Wrap(serr, base::Sprintf("kafka SendMessage: %s", serr.text()))
        .WithClass(base::FailureClass::kConnection);
  }
  Notices("sent").Inc();
  return {};
}

bool Notifier::HasProducer() const {
  base::MutexLock l(&mu_);
  return producer_ != nullptr;
}

}  // namespace kafka
