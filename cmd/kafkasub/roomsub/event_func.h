// The per-event function of the consumer loop: counts the event as in hand
// while it is dispatched (released by a scope guard, also when dispatch
// throws), tells the handlers whether the event may have been handled before
// and lets them hand its finish on (kafkagame::Attempt), and asks for the
// event to be handled again when it failed with a retryable class
// (connection-level or transient, carried by the error), so that an outage
// loses no event. Each event waiting out failures keeps a RetryState of its
// own (at most one per partition: the loop seeks its partition back to it),
// so events of several partitions waiting side by side each show their own
// attempts and back-off. A connection-level failure at the database asks
// every lane to wait behind this event's back-off (Verdict::hold_all); with
// one lane the function itself holds the events of other partitions behind
// it (they are handed back, not dispatched, until it went through). A
// warning line says when an event starts waiting and each time it fails
// again (the error, the attempt); an info line says when it went through
// (attempts, time waited). Once a stop is requested a failed event is left
// unmarked instead, to be redelivered after the restart. Used on one thread
// at a time; with parallel lanes each event gets an EventFunc of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

#include "internal/handler/kafkagame/attempt.h"
#include "pkg/kafka/consumer.h"
#include "platform/base/sync.h"

namespace roomsub {

// What an event waiting out failures carries from one attempt to the next.
struct RetryState {
  int64_t offset = -1;  // the event, within its partition
  int failures = 0;     // failed attempts so far
  std::chrono::steady_clock::time_point first_failure{};
  std::chrono::steady_clock::time_point next_attempt{};  // when its back-off ends
  base::FailureClass last_class = base::FailureClass::kNone;
  kafkagame::FailedStep last_step = kafkagame::FailedStep::kDatabase;
  // Effects done by earlier attempts, which a later one must not repeat.
  bool notice_sent = false;
};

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
  // An event held behind another partition's outage probe is handed back
  // for at least this long; a probe this far past its due (its partition
  // went to another member) holds nothing any more.
  static constexpr std::chrono::milliseconds kHeldRecheck{100};
  static constexpr std::chrono::milliseconds kProbeGrace{3000};

 private:
  std::chrono::steady_clock::time_point Now() const;
  // The event of another partition that probes a database outage now, or null.
  const RetryState* OutageProbe(int32_t partition, std::chrono::steady_clock::time_point now) const;

  base::WaitGroup* in_flight_;
  std::stop_token stop_;
  Dispatch dispatch_;
  Clock clock_;
  // The events waiting out failures, by partition.
  std::map<int32_t, RetryState> waiting_;
};

// The room a family-game event belongs to: its `uuid` member, when the
// value decodes as an event and has one. The consumer's lanes route by it.
std::optional<std::string> RoomOf(std::string_view value);

// Whether the MySQL server at `host` ("host[:port]" as the mysql section
// gives it; port 3306 when none) accepts a TCP connection within `timeout`.
// The lanes ask it while a database outage holds them, so that the probe
// runs as soon as the server is back; it opens no session and logs nothing.
bool DatabaseListens(const std::string& host, std::chrono::milliseconds timeout);

// The number of parallel lanes from the value of roomsub_lanes: unset or
// empty is 1; a whole number from 1 to kMaxLanes is taken; anything else
// gives 1 and the error line naming the variable, the value and the 1 lane.
inline constexpr int kMaxLanes = 64;
base::Result<int> LanesSetting(const char* value);

}  // namespace roomsub
