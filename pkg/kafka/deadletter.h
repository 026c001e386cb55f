// The dead-letter producer: puts the events the worker passes over on a
// topic of their own, with their original key and value and headers naming
// the source, and tells the caller once the topic has acknowledged each.
// A producer of its own (acknowledgement by all in-sync replicas,
// idempotence on, so a send the client retries is not duplicated; no
// delivery time-out, so the client keeps trying while the topic's broker is
// away). A delivery that fails for good is logged and sent again after a
// back-off (1 s doubling to 30 s) until it is acknowledged: nothing is
// dropped, and the caller's finish waits for it.
//
// Thread safety: every method may be called from any thread. One sender at
// a time creates the producer, without holding the lock; the others wait
// for its outcome and share it. The acknowledgement callbacks run on the
// producer's own polling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kafka/producer.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace kafka {

// One record for the dead-letter topic.
struct DeadLetter {
  std::optional<std::string> key;  // none: the source had no key
  std::string value;
  std::vector<std::pair<std::string, std::string>> headers;
};

class DeadLetterProducer {
 public:
  using BrokersSource = std::function<std::vector<std::string>()>;
  // Sends to `topic` on the brokers `brokers` gives when the producer is
  // created (on the first send). A stop requested on options.stop cuts a
  // creation in progress short; acknowledgements still arrive after it.
  DeadLetterProducer(std::string topic, BrokersSource brokers, ProducerOptions options = {});
  ~DeadLetterProducer();
  DeadLetterProducer(const DeadLetterProducer&) = delete;
  DeadLetterProducer& operator=(const DeadLetterProducer&) = delete;

  // Hands `letter` over; `acked` is called once, when the topic has
  // acknowledged it. Absent: handed over (the client now sends it until it
  // is acknowledged). Otherwise a connection-level failure (no producer
  // could be made, the client refused the record) and `acked` is never
  // called: the caller tries again later.
  base::Error Send(DeadLetter letter, std::function<void()> acked);

  // Waits until every record handed over is acknowledged, at most
  // `timeout`; returns how many are not.
  int64_t Flush(std::chrono::milliseconds timeout);

  const std::string& topic() const { return topic_; }

  // How long a record whose delivery failed waits before it is sent again.
  static std::chrono::milliseconds ResendBackoff(int failures);

 private:
  struct Pending;
  struct Client;
  static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* m, void* opaque);
  static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);
  void Delivered(Pending* p, int err);
  // The kept client, made by this caller or by another one in progress;
  // null with the failure in *err.
  Client* GetClient(base::Error* err);
  // Queues `p` on the client; false (with the client's error) when refused.
  base::Error Produce(Client* c, Pending* p);
  void Poll(std::stop_token stop);

  const std::string topic_;
  BrokersSource brokers_;
  ProducerOptions options_;

  // Lock order: mu_ only; never held while calling into the client's poll.
  base::Mutex mu_;
  base::CondVar changed_;  // a creation ended, a record was acknowledged
  std::unique_ptr<Client> client_ GUARDED_BY(mu_);  // never replaced once set
  bool creating_ GUARDED_BY(mu_) = false;
  uint64_t round_ GUARDED_BY(mu_) = 0;  // creations ended so far
  base::Error last_failure_ GUARDED_BY(mu_);
  int64_t outstanding_ GUARDED_BY(mu_) = 0;  // handed over, not acknowledged
  // Records whose delivery failed, with when each is sent again.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Pending*>> resend_ GUARDED_BY(mu_);
  std::jthread poller_;  // started with the client; serves its delivery reports
};

}  // namespace kafka
