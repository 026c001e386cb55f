// The notice sender: a producer made on the first send that manages to
// create one and kept from then on. A send counts only once its delivery
// report says delivered; every failure is written to the platform's
// standard logger and returned, as a connection-level failure, so that the
// caller can try the notice again.
//
// Thread safety: every method may be called from any thread; sends from
// several threads are in flight together. One sender at a time creates the
// producer, without holding the lock; the others wait for its outcome (or
// for the stop) and share it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kafka/producer.h"
#include "platform/base/error.h"

namespace kafka {

// Sends notices through a producer made on the first send that manages to
// create one and kept from then on. The brokers are read, from `brokers`,
// only when a producer is being created. A stop requested on `stop` cuts a
// creation in progress (and the wait for it) and the wait for a delivery
// report short: the send then fails (the notice may still arrive).
class Notifier {
 public:
  using BrokersSource = std::function<std::vector<std::string>()>;
  explicit Notifier(BrokersSource brokers, ProducerOptions options = {}, std::stop_token stop = {});

  // Publishes `text` to `topic` and waits for its delivery report. Absent:
  // the broker took it. Otherwise the failure (no producer could be made,
  // the send was refused, or its delivery failed or timed out), already
  // written to the standard logger, with the connection class: the notice
  // may or may not have arrived.
  base::Error Send(const std::string& topic, std::string_view text);

  // Whether a producer has been created and kept.
  bool HasProducer() const;

 private:
  // The kept producer, made by this caller or by another one in progress;
  // null with the failure in *err.
  Producer* GetProducer(base::Error* err) EXCLUDES(mu_);

  BrokersSource brokers_;
  ProducerOptions options_;
  std::stop_token stop_;
  mutable base::Mutex mu_;
  base::CondVar created_;  // a creation ended (round_ moved on)
  std::unique_ptr<Producer> producer_ GUARDED_BY(mu_);  // never replaced once set
  bool creating_ GUARDED_BY(mu_) = false;
  uint64_t round_ GUARDED_BY(mu_) = 0;                   // creations ended so far
  base::Error last_failure_ GUARDED_BY(mu_);             // of the last creation
};

}  // namespace kafka
