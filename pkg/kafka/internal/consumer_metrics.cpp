/*
 * Turns what a consumer loop reports into process-wide metrics. Calls on a ConsumerMetrics either
 * write a labelled family directly or move the relaxed atomics below, which CollectLoop turns into
 * gauges at scrape time and CurrentLoopState reads on request. Each instance remembers its own
 * share of the assigned and waiting totals, so its destructor can take back exactly that. Reads
 * show up in their counter only after Fold, and Statistics reports only partitions that the last
 * Rebalanced call named as held.
 */
#include "pkg/kafka/internal/consumer_metrics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

#include "pkg/kafka/consumer_metrics.h"

namespace kafka {
namespace {

// Relaxed order suffices, as each figure stands alone and guards no other data. The assigned and
// waiting totals are moved by differences, so the shares of several instances add up.
std::atomic<int64_t> g_last_poll_ms{0};
std::atomic<int> g_assigned{0};
std::atomic<int> g_waiting{0};
std::atomic<int64_t> g_held_bytes{0};
std::atomic<int64_t> g_stats_interval_ms{0};

// Built on first use and never deleted, so references handed out stay usable during process exit.
// The other families follow the same pattern.
metrics::CounterFamily& EventsRead() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_events_read_total",
      "Events handed to the handlers, per partition (a redelivered or retried event counts again).", {"partition"});
  return *f;
}
metrics::CounterFamily& Rebalances() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_rebalances_total", "Rebalances of the consumer group seen by this member, by type.", {"type"});
  return *f;
}
metrics::Counter& Retries() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_event_retries_total", "Times an event failed at the database and was set to be tried again.", {});
  // Without labels there is a single counter, so it is looked up once and its reference kept.
  static metrics::Counter& c = f->With({});
  return c;
}
metrics::GaugeFamily& Lag() {
  static auto* f = new metrics::GaugeFamily(
      "roomsub_consumer_lag", "Messages of an assigned partition behind its high watermark, not yet handled.",
      {"partition"});
  return *f;
}
metrics::GaugeFamily& Committed() {
  static auto* f = new metrics::GaugeFamily("roomsub_consumer_committed_offset",
                                            "The group's committed offset of an assigned partition.", {"partition"});
  return *f;
}

metrics::CounterFamily& OffsetResets() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_offset_resets_total",
      "Times the client reset a partition's position because the offset to read from was not in the log.",
      {"partition"});
  return *f;
}
metrics::CounterFamily& OffsetsSkipped() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_offsets_skipped_total",
      "Offsets a forward reset of the position passed over unread (no longer in the log), per partition.",
      {"partition"});
  return *f;
}

// The figures every loop shares, read at scrape time.
void CollectLoop(metrics::Writer& w) {
  const int64_t last = g_last_poll_ms.load(std::memory_order_relaxed);
  // Zero means no loop has polled yet; the gauge is then left out, as it would otherwise read as a
  // poll in 1970.
  if (last > 0) {
    w.Gauge("roomsub_consumer_last_poll_timestamp_seconds",
            "When the consumer loop last came back from polling the client, in seconds since the Unix epoch.", {},
            static_cast<double>(last) / 1000.0);
  }
  w.Gauge("roomsub_assigned_partitions", "Partitions assigned to this member.", {},
          g_assigned.load(std::memory_order_relaxed));
  w.Gauge("roomsub_queue_held_bytes",
          "Bytes of the events handed over and not finished (queued for lanes, in hand, or waiting for their "
          "log-service entry), as the loop last saw them.",
          {}, static_cast<double>(g_held_bytes.load(std::memory_order_relaxed)));
  w.Gauge("roomsub_events_waiting_database",
          "Events whose handling failed at the database and that wait to be tried again.", {},
          g_waiting.load(std::memory_order_relaxed));
}

void RegisterLoopCollector() {
  // The static's initializer runs once even when several threads arrive together, so the collector
  // is added a single time. It also creates the retry counter without waiting for a first retry.
  static const bool once = [] {
    metrics::Default().AddCollector(&CollectLoop);
    (void)Retries();
    return true;
  }();
  (void)once;
}

}  // namespace

// Three separate loads, not one snapshot: the values may stem from slightly different moments.
LoopState CurrentLoopState() {
  return {g_last_poll_ms.load(std::memory_order_relaxed), g_assigned.load(std::memory_order_relaxed),
          g_waiting.load(std::memory_order_relaxed)};
}

void SetStatisticsInterval(std::chrono::milliseconds interval) {
  g_stats_interval_ms.store(interval.count(), std::memory_order_relaxed);
}

namespace internal {

int64_t StatisticsIntervalMs() { return g_stats_interval_ms.load(std::memory_order_relaxed); }

ConsumerMetrics::~ConsumerMetrics() {
  // Reads counted since the last Fold would be lost with the instance.
  Fold();
  g_assigned.fetch_sub(assigned_, std::memory_order_relaxed);
  g_waiting.fetch_sub(static_cast<int>(waiting_.size()), std::memory_order_relaxed);
  for (int32_t p : reported_) {
    Lag().Remove({std::to_string(p)});
    Committed().Remove({std::to_string(p)});
  }
}

int64_t ConsumerMetrics::Polled() {
  RegisterLoopCollector();
  // Read on every turn of the loop: the kernel's coarse clock (a few
  // milliseconds fine) is good enough for a liveness figure in seconds and
  // costs a fraction of a precise read.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // For example, 12 s and 345,678,901 ns give 12,345 ms.
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  g_last_poll_ms.store(ms, std::memory_order_relaxed);
  return ms;
}

void ConsumerMetrics::HeldBytes(size_t bytes) {
  g_held_bytes.store(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

void ConsumerMetrics::Read(int32_t partition) {
  read_pending_ = true;
  // The size check covers the first call, when there is no cell yet. Cells are never removed, so
  // the remembered index stays valid.
  if (read_last_ < read_.size() && read_[read_last_].partition == partition) {
    ++read_[read_last_].pending;
    return;
  }
  for (size_t i = 0; i < read_.size(); ++i) {
    if (read_[i].partition == partition) {
      read_last_ = i;
      ++read_[i].pending;
      return;
    }
  }
  // Taken before the push, the size is the index the new cell will get; the cell starts at 1 to
  // count this message.
  read_last_ = read_.size();
  read_.push_back(ReadCell{partition, &EventsRead().With({std::to_string(partition)}), 1});
}

void ConsumerMetrics::Fold() {
  if (!read_pending_) return;
  read_pending_ = false;
  for (ReadCell& c : read_) {
    if (c.pending == 0) continue;
    c.counter->Inc(c.pending);
    // Cleared so that the next Fold adds only newer reads.
    c.pending = 0;
  }
}

void ConsumerMetrics::Verdict(std::string_view topic, int32_t partition, bool retry) {
  if (retry) Retries().Inc();
  // Leaving here spares building the key's string for every message that succeeds.
  if (!retry && waiting_.empty()) return;  // nothing waits: the common case
  auto key = std::make_pair(std::string(topic), partition);
  if (retry) {
    // A partition that fails again is already in the set: each failure counts as a retry, but the
    // waiting total rises once. That total must match the set's size, which the destructor
    // subtracts.
    if (waiting_.insert(std::move(key)).second) g_waiting.fetch_add(1, std::memory_order_relaxed);
  } else if (waiting_.erase(key) > 0) {
    g_waiting.fetch_sub(1, std::memory_order_relaxed);
  }
}

LaneWait::~LaneWait() {
  if (waiting_) g_waiting.fetch_sub(1, std::memory_order_relaxed);
}

void LaneWait::Verdict(bool retry) {
  if (retry) Retries().Inc();
  // Only a change of state moves the total: retry, retry, success adds 2 retries and moves the
  // waiting figure by +1, 0 and -1.
  if (retry == waiting_) return;
  waiting_ = retry;
  g_waiting.fetch_add(retry ? 1 : -1, std::memory_order_relaxed);
}

void ConsumerMetrics::OffsetReset(int32_t partition, int64_t skipped) {
  const std::string label = std::to_string(partition);
  OffsetResets().With({label}).Inc();
  // The check also keeps a negative value from the unsigned cast, which would make it a huge
  // increment.
  if (skipped > 0) OffsetsSkipped().With({label}).Inc(static_cast<uint64_t>(skipped));
}

void ConsumerMetrics::Rebalanced(std::string_view type, const std::map<std::string, std::set<int32_t>>& held) {
  RegisterLoopCollector();
  // Only the part before a colon becomes the label, so "failed: timeout" counts as "failed";
  // without a colon the whole type is used.
  std::string kind(type.substr(0, type.find(':')));
  Rebalances().With({kind}).Inc();
  int n = 0;
  std::set<int32_t> held_partitions;
  for (const auto& [topic, parts] : held) {
    n += static_cast<int>(parts.size());
    held_partitions.insert(parts.begin(), parts.end());
  }
  // Adds the difference from this instance's previous share: going from 6 partitions to 4 adds -2.
  g_assigned.fetch_add(n - assigned_, std::memory_order_relaxed);
  assigned_ = n;
  held_ = held_partitions;
  // An event of a partition that left this member no longer waits here.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto t = held.find(it->first);
    if (t == held.end() || !t->second.count(it->second)) {
      it = waiting_.erase(it);
      g_waiting.fetch_sub(1, std::memory_order_relaxed);
    } else {
      ++it;
    }
  }
  // Drops the gauges of partitions no longer held, which would otherwise go on showing their last
  // values.
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (!held_partitions.count(*it)) {
      Lag().Remove({std::to_string(*it)});
      Committed().Remove({std::to_string(*it)});
      it = reported_.erase(it);
    } else {
      ++it;
    }
  }
}

// Per partition the client's report holds hi_offset, app_offset (after the
// last message handed over), the committed offset and the low watermark;
// -1001 is "none". Unassigned partitions ("-1", fetch state "none") are skipped.
void ConsumerMetrics::Statistics(std::string_view json) {
  // Reading a field of the wrong type throws; partitions handled before that keep their new
  // figures.
  try {
    Report(json);
  } catch (const std::exception&) {
    // A report of an unexpected shape leaves the figures as they were.
  }
}

void ConsumerMetrics::Report(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("topics") || !doc["topics"].is_object()) return;
  for (auto& [topic, t] : doc["topics"].items()) {
    if (!t.contains("partitions") || !t["partitions"].is_object()) continue;
    for (auto& [key, p] : t["partitions"].items()) {
      if (!p.is_object()) continue;
      const int64_t partition = p.value("partition", int64_t{-1});
      if (partition < 0 || p.value("fetch_state", std::string()) == "none") continue;
      const auto part = static_cast<int32_t>(partition);
      // A report may still list a partition given up since; setting its gauges would bring back
      // what Rebalanced removed.
      if (!held_.count(part)) continue;
      const int64_t hi = p.value("hi_offset", int64_t{-1});
      const int64_t lo = p.value("lo_offset", int64_t{-1});
      const int64_t app = p.value("app_offset", int64_t{-1});
      const int64_t committed = p.value("committed_offset", int64_t{-1});
      // The position falls back from handed over to committed to the log's start. With hi 120: app
      // 100 gives a lag of 20; no app but committed 90 gives 30; neither, with lo 40, gives 80.
      int64_t from = app >= 0 ? app : (committed >= 0 ? committed : lo);
      const std::string label = std::to_string(part);
      if (hi >= 0 && from >= 0) {
        // Held at zero in case the position is ahead of the reported high watermark: hi 100 and
        // app 103 give 0, not -3.
        Lag().With({label}).Set(static_cast<double>(std::max<int64_t>(0, hi - from)));
        reported_.insert(part);
      }
      if (committed >= 0) {
        Committed().With({label}).Set(static_cast<double>(committed));
        // Either gauge alone is enough to list the partition for later removal.
        reported_.insert(part);
      }
    }
  }
}

}  // namespace internal
}  // namespace kafka
