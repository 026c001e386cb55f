// The consumer-group loop: one member of a Kafka consumer group reading one
// topic, handing each message to a per-event function whose verdict (or
// deferred finish) marks it. Per partition it commits below the lowest
// unfinished message (OffsetTracker), every second and at the close.
//
// Thread safety: StartKafkaConsumer blocks the calling thread, which alone
// runs the per-event function (unless ConsumerOptions::lanes > 1). Cancel
// the stop token from any thread: the loop wakes at once, but finishes the
// event in hand first.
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

#include "pkg/kafka/message.h"
#include "pkg/kafka/verdict.h"
#include "platform/base/record.h"

namespace kafka {

// The part of the Kafka section the consumer reads: the bootstrap brokers
// ("host:port") and the consumer group's id.
struct Settings {
  std::vector<std::string> Brokers;
  std::string GroupID;
};
// Yields the current settings; read at the start and at each creation.
using SettingsSource = std::function<Settings()>;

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
  // Further client properties, set after the service's own, e.g.
  // {"fetch.wait.max.ms", "10"}. A bad one fails the settings check.
  std::map<std::string, std::string> client_settings;
  // How long creation waits for a broker to answer before it fails.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long the close (leaving the group, the last commit) may take
  // before the consumer is dropped without it.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(10)};
  // When set, the close also ends by the time point it returns (read when
  // the close starts): the stop's overall bound.
  std::function<std::chrono::steady_clock::time_point()> close_deadline;
  // Called once, as the last step before StartKafkaConsumer returns (after
  // the close or a failed creation), so a stop sequence can wait for it.
  std::function<void()> on_closed;
  // Called before on_closed when the close failed or ran out of time.
  std::function<void()> on_close_failed;
  // The clock that times retry back-offs; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Unfinished messages a partition may hold before it is paused.
  size_t max_unfinished_per_partition = 10000;
  // Entries a partition may keep in the offset tracker (unfinished ones and
  // the finished ones behind the lowest unfinished) before it is paused
  // until they are down to half. With or without lanes.
  size_t max_kept_per_partition = 10000;
  // Bytes (values and keys) the unfinished messages may take in all; each
  // assigned partition gets an equal share and is paused while it holds it,
  // until it is down to half. 0: no byte bound. With or without lanes.
  size_t max_unfinished_bytes = 64u << 20;
  // Called on the loop's thread after the last message and before the
  // close, so that deferred finishes still due (deliveries being flushed)
  // reach the close's commit. May block.
  std::function<void()> before_close;
  // A creation that fails although brokers are configured is logged and
  // tried again after a back-off doubling from min to max, until the stop.
  std::chrono::milliseconds retry_backoff_min{std::chrono::seconds(1)};
  std::chrono::milliseconds retry_backoff_max{std::chrono::seconds(30)};

  // Parallel lanes (lanes.h): with lanes > 1 the per-event function runs on
  // the lanes' threads, in order per key and in parallel across keys; 1 (the
  // default): one message at a time on the loop's thread.
  int lanes = 1;
  // The key of a message value (for the service: the room); none, or no
  // function, sends the message by its partition.
  std::function<std::optional<std::string>(std::string_view value)> lane_key;
  // With lanes: a partition with this many unfinished, or every partition
  // while lane_max_unfinished are unfinished in all, pauses until half.
  size_t lane_max_unfinished_per_partition = 1000;
  size_t lane_max_unfinished = 10000;
  // With lanes: makes one message's per-event function, so its attempts
  // keep their own state; empty: every message uses the loop's function,
  // which must then be safe to call from several threads at once.
  std::function<EventFunc()> lane_event_func;
  // With lanes: while they are held (Verdict::hold_all), asked every 250 ms
  // whether the resource answers again (Lanes::SetHoldCheck).
  std::function<bool()> lane_hold_check;
};

// Runs the loop for `topic` with the brokers and group id of `settings`.
// Returns once `stop` was cancelled and the consumer closed, or at once
// (after logging why) when its settings are wrong or name no broker.
void StartKafkaConsumer(std::stop_token stop, const EventFunc& fn, const std::string& topic,
                        const SettingsSource& settings, const ConsumerOptions& options = {});

}  // namespace kafka
