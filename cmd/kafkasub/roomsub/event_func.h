// The per-event function of the consumer loop: counts the event as in hand
// while it is dispatched, and asks for the event to be handled again when a
// statement of it failed at the connection level (server unreachable,
// connection lost, deadlock, lock-wait time-out), so that a database outage
// loses no event. The loop then seeks back to the event and pauses its
// partition for the back-off; the member stays in its group. Once a stop is
// requested the event is left unmarked instead, to be redelivered after the
// restart. Used on the consumer thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "pkg/kafka/consumer.h"
#include "platform/base/sync.h"

namespace roomsub {

class EventFunc {
 public:
  // `dispatch` handles one event value; `failures` reads the database's
  // connection-level failure count. Both default to the service's own
  // (FamilyGameStart and ClubDB's pool).
  EventFunc(base::WaitGroup* in_flight, std::stop_token stop,
            std::function<std::pair<bool, base::Error>(std::string_view)> dispatch = {},
            std::function<uint64_t()> failures = {});

  kafka::Verdict operator()(const kafka::Message& m);

  // The back-off before the next attempt after `attempt` failed ones:
  // 100 ms doubling, capped at kMaxBackoff.
  static std::chrono::milliseconds Backoff(int attempt);
  static constexpr std::chrono::milliseconds kMaxBackoff{3000};

 private:
  base::WaitGroup* in_flight_;
  std::stop_token stop_;
  std::function<std::pair<bool, base::Error>(std::string_view)> dispatch_;
  std::function<uint64_t()> failures_;
  int attempt_ = 0;
};

}  // namespace roomsub
