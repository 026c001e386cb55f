// The per-event function of the consumer loop: counts the event as in hand
// while it is dispatched, and asks for the event to be handled again when a
// statement of it failed at the connection level (server unreachable,
// connection lost, deadlock, lock-wait time-out), so that a database outage
// loses no event. The loop then seeks back to the event and pauses its
// partition for the back-off; the member stays in its group. Once a stop is
// requested the event is left unmarked instead, to be redelivered after the
// restart. Thread-safe: with parallel lanes it runs on every lane's thread
// at once; each call sees only the failures of its own thread's statements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

#include "pkg/kafka/consumer.h"
#include "platform/base/sync.h"

namespace roomsub {

class EventFunc {
 public:
  // `dispatch` handles one event value; `failures` reads the database's
  // connection-level failure count as the calling thread sees it. Both
  // default to the service's own (FamilyGameStart, and the failures of the
  // statements this thread ran).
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
  // Failed attempts in a row, of any event: the back-off grows while the
  // database keeps failing, and the first success resets it.
  std::atomic<int> attempt_{0};
};

// The room a family-game event belongs to: its `uuid` member, when the
// value decodes as an event and has one. The consumer's lanes route by it.
std::optional<std::string> RoomOf(std::string_view value);

// The number of parallel lanes from the value of roomsub_lanes: unset or
// empty is 1; a whole number from 1 to kMaxLanes is taken; anything else is
// an error (the caller then runs with 1).
inline constexpr int kMaxLanes = 64;
base::Result<int> LanesSetting(const char* value);

}  // namespace roomsub
