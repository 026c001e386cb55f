// The per-event function of the consumer loop: counts the event as in hand
// while it is dispatched (released by a scope guard, also when dispatch
// throws), tells the handlers whether the event may have been handled before
// and lets them hand its finish on (kafkagame::Attempt), and asks for the
// event to be handled again when it failed with a retryable class
// (connection-level or transient, carried by the error), so that a database
// outage loses no event. The loop then seeks back to the event and pauses its
// partition for the back-off; the member stays in its group. A warning line
// says when an event starts waiting and each time it fails again (the error,
// the attempt); an info line says when it went through (attempts, time
// waited). Once a stop is requested a failed event is left unmarked instead,
// to be redelivered after the restart. Used on one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "internal/handler/kafkagame/attempt.h"
#include "pkg/kafka/consumer.h"
#include "platform/base/sync.h"

namespace roomsub {

class EventFunc {
 public:
  using Dispatch = std::function<std::pair<bool, base::Error>(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `dispatch` handles one event value; it defaults to FamilyGameStart.
  EventFunc(base::WaitGroup* in_flight, std::stop_token stop, Dispatch dispatch = {}, Clock clock = {});

  kafka::Verdict operator()(const kafka::Message& m);

  // The back-off before the next attempt after `attempt` failed ones:
  // 100 ms doubling, capped at kMaxBackoff.
  static std::chrono::milliseconds Backoff(int attempt);
  static constexpr std::chrono::milliseconds kMaxBackoff{3000};

 private:
  std::chrono::steady_clock::time_point Now() const;

  base::WaitGroup* in_flight_;
  std::stop_token stop_;
  Dispatch dispatch_;
  Clock clock_;
  // The event being retried, and what its earlier attempts did.
  int32_t partition_ = -1;
  int64_t offset_ = -1;
  int attempt_ = 0;
  std::chrono::steady_clock::time_point waiting_since_;
  kafkagame::Attempt state_;
};

}  // namespace roomsub
