// The per-event function of the consumer loop: counts the event in hand
// while it is dispatched, tells the handlers of earlier attempts
// (kafkagame::Attempt) and has an event that failed retryably handled again
// after a back-off (one RetryState per partition; a database outage holds
// the other partitions behind it), or, once a stop is requested, left
// unmarked. An event passed over gets one warning line and, with a
// dead-letter route, a record there whose acknowledgement it waits for.
// Used on one thread at a time; each lane has its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/handler/kafkagame/attempt.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/deadletter.h"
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
  // Since when its attempts fail transiently, one after another (a
  // connection-level failure between them starts the count afresh).
  std::optional<std::chrono::steady_clock::time_point> transient_since;
  // Passed over, but its dead letter could not be handed over yet: the next
  // attempt sends it without handling the event again.
  kafkagame::PassedOver dead_letter = kafkagame::PassedOver::kNone;
  base::Error dead_letter_error;
  int dead_letter_attempts = 0;  // the handling attempts it carries
  int dead_letter_failures = 0;  // failed hand-overs so far
};

// Where the events passed over go. `send` hands one dead letter over and
// calls its second argument once acknowledged (an error: tried again after a
// back-off); without it they are dropped and the retry limit does not apply.
struct DeadLetterRoute {
  std::string topic;
  std::function<base::Error(kafka::DeadLetter, std::function<void()>)> send;
  // Transient failures lasting this long pass the event over (0: never).
  std::chrono::seconds retry_limit{0};
};

class EventFunc {
 public:
  using Dispatch = std::function<std::pair<bool, base::Error>(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `dispatch` handles one event value; it defaults to FamilyGameStart.
  EventFunc(base::WaitGroup* in_flight, std::stop_token stop, Dispatch dispatch = {}, Clock clock = {},
            DeadLetterRoute route = {});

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
  // Writes the passed-over line and sends the dead letter (when routed);
  // returns the verdict for the loop. `attempts` counts this one.
  kafka::Verdict PassOver(const kafka::Message& m, kafkagame::PassedOver reason, const base::Error& why, int attempts,
                          kafka::Verdict verdict);

  base::WaitGroup* in_flight_;
  std::stop_token stop_;
  Dispatch dispatch_;
  Clock clock_;
  DeadLetterRoute route_;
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

// The dead letter of a passed-over event: its key and value as they came,
// and the headers roomsub.reason, roomsub.error (cut to 1 KiB),
// roomsub.topic, roomsub.partition, roomsub.offset, roomsub.timestamp (ms
// since the epoch, -1 for none), roomsub.attempts and roomsub.version.
kafka::DeadLetter MakeDeadLetter(const kafka::Message& m, kafkagame::PassedOver reason, const base::Error& why,
                                 int attempts);

// Exposes roomsub_events_dead_lettered_total at zero for every reason, so
// that dashboards and alert rules see it before the first dead letter.
void InitDeadLetterMetrics();

// roomsub_dead_letter_topic: unset or empty means none; otherwise the name,
// which must be a valid Kafka topic name (1 to 249 of a-z A-Z 0-9 . _ -,
// not "." or ".."); an invalid one gives none and the one rule's error.
base::Result<std::string> DeadLetterTopicSetting(const char* value);
// roomsub_retry_limit_seconds: unset or empty means no limit (0); a whole
// number of seconds from 1 to 10^9 is taken; anything else gives no limit
// and the one rule's error.
base::Result<int64_t> RetryLimitSetting(const char* value);

}  // namespace roomsub
