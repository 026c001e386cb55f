// The dead-letter producer: puts the events the worker passes over on a
// topic of their own (original key, value, headers naming the source) and
// tells the caller once each is acknowledged. Its own producer (acks=all,
// idempotent, no delivery time-out); a delivery failed for good is sent
// again after a back-off (1 s doubling to 30 s): nothing is dropped.
//
// Thread safety: any thread. One sender at a time creates the producer,
// without the lock; the others share its outcome. Acknowledgements run on
// the producer's polling thread.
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

  // Hands `letter` over; `acked` is called once the topic acknowledged it.
  // A (connection-level) error means no producer or a refused record:
  // `acked` is never called and the caller tries again later.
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
  // A new client with the producer's settings whose broker answered.
  base::Result<std::unique_ptr<Client>> MakeClient();
  // Queues `p` on the client; false (with the client's error) when refused.
  base::Error Produce(Client* c, Pending* p);
  void Poll(std::stop_token stop);

  const std::string topic_;
  BrokersSource brokers_;
  ProducerOptions options_;

  // Lock order: mu_ only; never held while calling into the client's poll.
  base::Mutex mu_;
  base::CondVar changed_;                           // a creation ended, a record was acknowledged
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
