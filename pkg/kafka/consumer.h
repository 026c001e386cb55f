// The consumer-group loop: one member of a Kafka consumer group, reading one
// topic and handing every message, one at a time, to a per-event function.
// The function's verdict decides whether the message is finished marked; the
// function may also hand the finish on (Message::Defer) to be done later
// from any thread. Per partition the loop commits the position after the
// highest marked message below which every message is finished (see
// OffsetTracker), every second and once more when the consumer closes; a
// partition holding too many unfinished messages is paused until they drop
// to half. The loop logs the client's errors and every rebalance, tagged
// with the group id read when the loop starts.
//
// Thread safety: StartKafkaConsumer runs on, and blocks, the calling thread;
// the per-event function is called on that thread only, never in parallel
// (unless ConsumerOptions::lanes asks for parallel lanes, see there).
// Cancel the stop token from any thread to end the loop: it wakes at once,
// but an event in hand is always finished (and marked) first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/kafka/offset_tracker.h"
#include "platform/base/error.h"
#include "platform/base/record.h"

struct rd_kafka_message_s;

namespace kafka {

// The finish of one message, handed on by the per-event function. Finish
// (from any thread, once; later calls do nothing) decides whether the
// message counts as marked. A Deferred never finished keeps its partition's
// committed position below the message: after a restart or a rebalance the
// message is handed over again. Copyable; an empty one does nothing.
class Deferred {
 public:
  Deferred() = default;
  Deferred(std::shared_ptr<OffsetTracker> tracker, OffsetTracker::Ticket ticket);
  void Finish(bool commit) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Message;
  // Tells the tracker that the finish was handed on (a revoke waits for it).
  void MarkHandedOn() const;
  struct State;
  std::shared_ptr<State> state_;
};

// What the loop tells the per-event function about a message besides its
// contents; owned by the loop for the duration of one call.
struct Handover {
  // The message may have been handled before: its offset is below the
  // partition's high watermark as it stood when this member got the
  // partition, or it is handed over again after a back-off.
  bool possibly_handled = false;
  // The message's finish, for Message::Defer; taken once it was asked for.
  // Made by the first Defer from `tracker` and `ticket` when the loop did
  // not make it beforehand, so a message finished in the call costs none.
  Deferred deferred;
  bool deferred_taken = false;
  const std::shared_ptr<OffsetTracker>* tracker = nullptr;
  OffsetTracker::Ticket ticket;
};

// The part of the Kafka section the consumer reads: the bootstrap brokers
// ("host:port") and the consumer group's id.
struct Settings {
  std::vector<std::string> Brokers;
  std::string GroupID;
};
// Yields the current settings; called when the loop starts and again when
// it creates the consumer.
using SettingsSource = std::function<Settings()>;

// One consumed message as the client delivered it. A view: it is valid only
// during the per-event call it is given to; copy what must outlive it.
class Message {
 public:
  explicit Message(const rd_kafka_message_s* m, Handover* handover = nullptr) : m_(m), handover_(handover) {}

  std::string_view Topic() const;
  int32_t Partition() const;
  int64_t Offset() const;
  bool HasKey() const;
  std::string_view Key() const;
  std::string_view Value() const;
  // Milliseconds since the Unix epoch; -1 when the message carries none.
  int64_t Timestamp() const;
  // The message's headers in order; a header without a value has an empty one.
  std::vector<std::pair<std::string, std::string>> Headers() const;

  // See Handover::possibly_handled; false for a message not given by the loop.
  bool PossiblyHandled() const { return handover_ != nullptr && handover_->possibly_handled; }
  // Hands the message's finish on: the loop then ignores the commit flag of
  // the verdict (unless it asks for a retry) and the message is finished by
  // the returned Deferred. Empty for a message not given by the loop.
  Deferred Defer() const;

 private:
  const rd_kafka_message_s* m_;
  Handover* handover_ = nullptr;
};

// What the per-event function asks of the loop:
//   {true, err}   mark the message's offset (also when err is present);
//   {false, err}  do not mark it and go on with the next message;
//   RetryAfter(d) do not mark it; hand the same message over again after the
//                 back-off d. The loop stays a member of its group meanwhile:
//                 it pauses the message's partition (other partitions go on)
//                 and moves the partition back to the message.
// A present err is logged by the loop in every case.
struct Verdict {
  bool commit = false;
  base::Error err;
  std::chrono::milliseconds retry_after{0};
  // With a retry and lanes: the failure is of something every message
  // needs (the database gone), so every lane waits behind this message's
  // back-off while it probes (Lanes). The one-lane loop pauses only the
  // message's partition.
  bool hold_all = false;

  Verdict() = default;
  Verdict(bool commit_flag, base::Error e = {}) : commit(commit_flag), err(std::move(e)) {}  // NOLINT
  Verdict(std::pair<bool, base::Error> p) : commit(p.first), err(std::move(p.second)) {}   // NOLINT
  static Verdict RetryAfter(std::chrono::milliseconds backoff, base::Error e = {}) {
    Verdict v(false, std::move(e));
    v.retry_after = backoff < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : backoff;
    return v;
  }
};

// The per-event function.
using EventFunc = std::function<Verdict(const Message&)>;

// A rebalance of the group as this member saw it, logged in its default
// form: Type is "assigned", "revoked" or "failed: <reason>"; per topic the
// partitions claimed and released by this rebalance and those held after it.
struct RebalanceNotice {
  std::string Type;
  std::map<std::string, std::vector<int32_t>> Claimed;
  std::map<std::string, std::vector<int32_t>> Released;
  std::map<std::string, std::vector<int32_t>> Current;
};
BASE_RECORD(RebalanceNotice, BASE_FIELD(Type, ""), BASE_FIELD(Claimed, ""), BASE_FIELD(Released, ""),
            BASE_FIELD(Current, ""))

// Knobs of the loop that the service leaves at their defaults.
struct ConsumerOptions {
  // Further client (librdkafka) properties, set after the service's own, for
  // example {"fetch.wait.max.ms", "10"}. A bad one fails the settings check.
  std::map<std::string, std::string> client_settings;
  // How long creation waits for a broker to answer before it fails.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long the close may take (leaving the group, the last commit) before
  // the consumer is dropped without it.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(10)};
  // When set, the close also ends no later than the time point it returns
  // (read once the close starts): the stop's overall bound.
  std::function<std::chrono::steady_clock::time_point()> close_deadline;
  // Called once, as the last step before StartKafkaConsumer returns: after
  // the close (so marked offsets are committed), or after a failed creation.
  // With a wait group this lets a stop sequence wait, bounded, for the close.
  std::function<void()> on_closed;
  // Called (before on_closed) when the close failed or did not finish in
  // time, so that a stop sequence can say its commit was cut short.
  std::function<void()> on_close_failed;
  // The clock that times retry back-offs; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Unfinished messages a partition may hold before it is paused.
  size_t max_unfinished_per_partition = 10000;
  // Entries a partition may keep in the offset tracker (its unfinished
  // messages and the finished ones waiting behind the lowest unfinished, a
  // stuck one say) before it is paused; it is resumed once they are down to
  // half, which is when that message finishes. With or without lanes.
  size_t max_kept_per_partition = 10000;
  // Bytes (message values and keys) that the unfinished messages, queued for
  // lanes or held by a deferred finish, may take in all; each assigned
  // partition gets an equal share and is paused while it holds its share,
  // until it is down to half. 0: no byte bound. With or without lanes.
  size_t max_unfinished_bytes = 64u << 20;
  // Called on the loop's thread once the loop has stopped handing messages
  // over and before the close, so that deferred finishes still due (for
  // example deliveries being flushed) reach the close's commit. May block.
  std::function<void()> before_close;
  // Creation that fails although brokers are configured is tried again
  // after a back-off doubling from retry_backoff_min to retry_backoff_max,
  // until the stop; the error line is written each time.
  std::chrono::milliseconds retry_backoff_min{std::chrono::seconds(1)};
  std::chrono::milliseconds retry_backoff_max{std::chrono::seconds(30)};

  // Parallel lanes (pkg/kafka/lanes.h). With lanes > 1 the loop's thread
  // only reads messages and hands each to the lane of its key; the
  // per-event function then runs on the lanes' threads, in parallel for
  // messages of different keys and in delivery order for messages of one
  // key. A message's offset is marked once it and every message before it
  // in its partition are finished (OffsetTracker). A verdict asking for a
  // retry parks the message's key in its lane for the back-off; the lane
  // goes on with other keys. A partition with lane_max_unfinished_per_partition
  // unfinished messages, or every partition while lane_max_unfinished are
  // unfinished in all, is paused until the count is down to half. At the
  // stop each lane finishes the message in hand; what is queued stays
  // unmarked. When a partition is revoked its queued messages are dropped,
  // its running ones finished and its finished offsets committed before it
  // is given up. 1 (the default): one message at a time on the loop's thread.
  int lanes = 1;
  // The key of a message value (for the service: the room); none, or no
  // function, sends the message by its partition.
  std::function<std::optional<std::string>(std::string_view value)> lane_key;
  size_t lane_max_unfinished_per_partition = 1000;
  size_t lane_max_unfinished = 10000;
  // With lanes: makes the per-event function of one message, so that each
  // message's attempts keep their own state while its lane handles other
  // messages between them; empty: every message uses the loop's function,
  // which must then be safe to call from several threads at once.
  std::function<EventFunc()> lane_event_func;
  // With lanes: while an outage holds them (Verdict::hold_all), asked every
  // 250 ms on the probe's lane whether the resource answers again (a cheap
  // check, bounded in time); true runs the probe at once (Lanes::SetHoldCheck).
  std::function<bool()> lane_hold_check;
};

// Runs the loop for `topic` with the brokers and group id that `settings`
// gives (the main program passes the Kafka section of the service's
// configuration) and the given options. Returns when `stop` was cancelled
// and the consumer closed, or at once when the consumer cannot be created
// because its settings are wrong or no broker is configured (after logging
// why); any other creation failure is logged and tried again (see
// ConsumerOptions::retry_backoff_min).
void StartKafkaConsumer(std::stop_token stop, EventFunc fn, std::string topic, const SettingsSource& settings,
                        const ConsumerOptions& options = {});

}  // namespace kafka
