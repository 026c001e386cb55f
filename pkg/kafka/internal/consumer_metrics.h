// The figures one consumer loop keeps in the process-wide metrics (reads,
// rebalances, retries, last poll, lag and committed offset per partition);
// an instance takes back what it added when destroyed. Loop's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/metrics.h"

namespace kafka::internal {

// The interval set by SetStatisticsInterval, in milliseconds.
int64_t StatisticsIntervalMs();

class ConsumerMetrics {
 public:
  ConsumerMetrics() = default;
  ~ConsumerMetrics();
  ConsumerMetrics(const ConsumerMetrics&) = delete;
  ConsumerMetrics& operator=(const ConsumerMetrics&) = delete;

  // The loop came back from a poll; returns the time it noted (the coarse
  // wall clock, milliseconds since the Unix epoch).
  int64_t Polled();
  // The bytes of the unfinished messages, seen by the loop after a poll.
  void HeldBytes(size_t bytes);
  // A message of `partition` is handed to the per-event function. Counted
  // here and added to the process-wide count by Fold (and the destructor).
  void Read(int32_t partition);
  void Fold();
  // The verdict on a message: `retry` when it waits out a back-off. Only a
  // retry, or any verdict while Waiting, needs to be told.
  void Verdict(std::string_view topic, int32_t partition, bool retry);
  bool Waiting() const { return !waiting_.empty(); }
  // The client reset the position of `partition`; `skipped` offsets (a
  // forward reset) were passed over unread.
  void OffsetReset(int32_t partition, int64_t skipped);
  // A rebalance of `type` ("assigned", "revoked", "failed") left the loop
  // holding `held` partitions.
  void Rebalanced(std::string_view type, const std::map<std::string, std::set<int32_t>>& held);
  // One statistics report of the client (JSON).
  void Statistics(std::string_view json);

 private:
  void Report(std::string_view json);

  // Reads per partition not yet folded into its counter; `read_last_` is
  // where Read found the last one (a poll's messages come in runs of one
  // partition).
  struct ReadCell {
    int32_t partition;
    metrics::Counter* counter;
    uint64_t pending;
  };
  std::vector<ReadCell> read_;
  size_t read_last_ = 0;
  bool read_pending_ = false;
  std::set<std::pair<std::string, int32_t>> waiting_;
  std::set<int32_t> held_;      // partitions assigned now
  std::set<int32_t> reported_;  // partitions whose lag is shown
  int assigned_ = 0;
};

// The waiting figure of one event handled on a lane: counted as waiting from
// its first retry verdict until a verdict without a retry or until its work
// is dropped (the destructor). Atomics only; safe on the lanes' threads.
class LaneWait {
 public:
  LaneWait() = default;
  ~LaneWait();
  LaneWait(const LaneWait&) = delete;
  LaneWait& operator=(const LaneWait&) = delete;

  void Verdict(bool retry);

 private:
  bool waiting_ = false;
};

}  // namespace kafka::internal
