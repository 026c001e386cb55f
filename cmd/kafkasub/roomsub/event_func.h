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
//
// An event passed over (not JSON, the wrong shape, no uuid, a permanent
// failure of its handler, or transient failures that outlasted the retry
// limit) gets one warning line with its source, reason, where it went and
// the start of its value. With a dead-letter route it goes to that topic
// with its original key and value and headers naming the source, and it
// finishes (its offset may be committed) only once the topic acknowledged
// it; a topic that cannot be reached is waited out like a connection-level
// failure.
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

// Where the events passed over go. Without `send` they are dropped (each
// with its warning line) and the retry limit does not apply. `send` hands
// one dead letter over and calls its second argument once it is
// acknowledged (kafka::DeadLetterProducer::Send); an error means not
// handed over (then the event is tried again after a back-off).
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
