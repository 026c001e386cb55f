// The notice sender: a send counts once its delivery report says delivered;
// a failure is logged and returned as connection-level, for a retry.
//
// Thread safety: any thread; sends from several threads are in flight
// together. One sender at a time creates the producer, without the lock; the
// others wait for its outcome (or the stop) and share it.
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

// Sends through a producer made by the first send that manages to, and kept;
// `brokers` is read at each creation. A stop cuts a creation and a wait for
// a delivery report short: the send fails (the notice may still arrive).
class Notifier {
 public:
  using BrokersSource = std::function<std::vector<std::string>()>;
  explicit Notifier(BrokersSource brokers, ProducerOptions options = {}, std::stop_token stop = {});

  // Publishes `text` to `topic` and waits for its delivery report. Absent:
  // the broker took it; else the failure, already logged, of the connection
  // class (no producer, refused, failed or timed out): it may have arrived.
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
  base::CondVar created_;                               // a creation ended (round_ moved on)
  std::unique_ptr<Producer> producer_ GUARDED_BY(mu_);  // never replaced once set
  bool creating_ GUARDED_BY(mu_) = false;
  uint64_t round_ GUARDED_BY(mu_) = 0;        // creations ended so far
  base::Error last_failure_ GUARDED_BY(mu_);  // of the last creation
};

}  // namespace kafka
