// The group consumer behind StartKafkaConsumer: one member of a consumer
// group subscribed to one topic, with the state its callbacks keep. One
// thread uses it; librdkafka calls the callbacks on that thread (inside the
// poll calls). Its jobs live in one file each: creation and the handle
// (consumer.cpp), the loop and positions (consumer_loop.cpp), rebalances
// (consumer_rebalance.cpp), pauses and resumes (consumer_pause.cpp).
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kafka/consumer.h"
#include "pkg/kafka/internal/client.h"
#include "pkg/kafka/internal/consumer_metrics.h"
#include "pkg/kafka/internal/partition_list.h"
#include "pkg/kafka/lanes.h"
#include "pkg/kafka/offset_tracker.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace kafka::internal {

// Wakes the loop's poll when a finish on another thread moved a position;
// forgets the queue before the consumer destroys it. A finish on the loop's
// thread needs none: the loop stores positions before its poll waits.
struct Waker {
  base::Mutex mu;
  rd_kafka_queue_t* queue GUARDED_BY(mu) = nullptr;
  std::atomic<std::thread::id> loop{};
  // With lanes the loop looks at positions every turn anyway: it is woken
  // only when a count falls to where a paused partition is resumed.
  bool at_resume_counts_only = false;
  size_t resume_in_partition = 0;
  size_t resume_total = 0;
  void Finished(const OffsetTracker::Finished& f) {
    if (at_resume_counts_only && f.unfinished_in_partition != resume_in_partition && f.unfinished != resume_total) {
      return;
    }
    Wake();
  }
  void Wake() {
    if (std::this_thread::get_id() == loop.load(std::memory_order_relaxed)) return;
    base::MutexLock l(&mu);
    if (queue != nullptr) rd_kafka_queue_yield(queue);
  }
  void Set(rd_kafka_queue_t* q) {
    base::MutexLock l(&mu);
    queue = q;
    loop.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
};

class Consumer {
 public:
  using Clock = std::chrono::steady_clock;

  Consumer(std::string tag, const ConsumerOptions& options);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The handle's default text form: the client instance name.
  std::string String() const { return rk_ != nullptr ? rd_kafka_name(rk_) : "<nil>"; }

  // Makes the client, checks that a broker answers and subscribes; an
  // error of class kConnection may pass on a later try.
  base::Error Create(const std::string& topic, const SettingsSource& settings);
  // Polls and hands messages to `fn` until the stop.
  void Run(std::stop_token stop, const EventFunc& fn);
  // Leaves the group and commits what is marked, bounded by the close timeout.
  base::Error Close();
  // Stores the positions that moved, for the next commit.
  void StorePositions();

 private:
  // Longest wait of the loop when nothing is due; a stop cuts it short.
  static constexpr int kIdleWaitMs = 1000;
  // Longest wait while a partition waits out a back-off, so that a clock
  // stepped from outside is looked at often enough.
  static constexpr int kPausedWaitMs = 100;
  // Longest wait with lanes: how often paused partitions are looked at.
  static constexpr int kLanesWaitMs = 50;
  // While messages keep coming the positions that moved are stored at
  // least this often (a store per message cost as much as the client's
  // poll); an empty poll stores them at once.
  static constexpr int kStoreEvery = 256;
  static constexpr int64_t kStoreEveryMs = 10;

  // Fills `conf` with the service's settings, the options' and `settings`'.
  base::Error Configure(ClientConf* conf, const SettingsSource& settings);
  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static int OnStatistics(rd_kafka_t* rk, char* json, size_t len, void* opaque);
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque);

  // The loop.
  void Handle(rd_kafka_message_t* m, const EventFunc& fn);
  // Lanes: hands the message (taking it) to the lane of its key.
  void HandOver(rd_kafka_message_t* m, const EventFunc& fn);
  // An offset reset seen in the message about to be taken: one error line,
  // the metric, and its position is then committed explicitly.
  void CheckReset(const rd_kafka_message_t* m);
  void CommitResetPositions();

  // Rebalances: eager, so a revoke of all that is held comes before each
  // assignment of the member's whole new share.
  void Rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts);
  rd_kafka_resp_err_t Assign(rd_kafka_topic_partition_list_t* parts, RebalanceNotice* notice);
  rd_kafka_resp_err_t Revoke(rd_kafka_resp_err_t err, const rd_kafka_topic_partition_list_t* parts,
                             RebalanceNotice* notice);
  void NoteWatermarks(const rd_kafka_topic_partition_list_t* parts);
  void ExpectCommitted(rd_kafka_topic_partition_list_t* parts);
  void ForgetPartitions(const std::map<std::string, std::set<int32_t>>& released);
  void LeavePartitions(const std::set<int32_t>& partitions);
  void CommitLeaving(const std::set<int32_t>& partitions);

  // Pauses and resumes. PauseAt pauses a partition and, for seek_to >= 0,
  // moves its fetch there (what was fetched beyond is dropped).
  rd_kafka_resp_err_t PauseAt(const char* topic, int32_t partition, int64_t seek_to);
  // Resumes the list's partitions and, with `seek`, starts their fetch at
  // once at each entry's offset; a failure is logged.
  void Resume(const PartitionList& list, bool seek = false);
  // Too many unfinished: paused after the message, resumed at half.
  void PauseFull(const rd_kafka_message_t* m);
  void ResumeDrained();
  // A retry back-off: paused at the message, resumed once it is over;
  // ResumeDue returns how long the next poll may wait.
  void Hold(const rd_kafka_message_t* m, std::chrono::milliseconds backoff);
  bool IsHeld(const rd_kafka_message_t* m) const;
  int ResumeDue();
  // Lanes' back-pressure.
  void PauseForBackPressure(int32_t partition);
  void ResumeRelieved();
  // The bounds for one lane and for many: the tracker's entries (finished
  // ones behind a stuck one among them) and bytes over the partition's share.
  bool OverBound(int32_t partition) const;
  bool OverBound(const OffsetTracker::Load& load) const;
  bool BelowHalfBound(int32_t partition) const;
  size_t ByteShare() const;

  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }

  struct Held {
    std::string topic;
    int32_t partition;
    Clock::time_point resume_at;
  };
  // Per partition: the offset the next message read should have (the
  // committed one at the assignment, then the one after the last taken),
  // and whether nothing was read since the assignment.
  struct Expect {
    int64_t next = -1;
    bool first = false;
  };
  // Lanes only. Per partition: the offset after the last message handed
  // over (one below it delivered again after a pause is not handed over
  // twice), and whether it is paused for back-pressure.
  struct LanePartition {
    int64_t next = -1;
    bool paused = false;
  };

  const std::string tag_;          // the group id the loop's lines show
  const ConsumerOptions options_;  // a copy: the caller's may end before the close
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_queue_t* queue_ = nullptr;               // the consumer queue the loop polls
  rd_kafka_topic_t* rkt_ = nullptr;                 // the topic's handle, for storing positions
  std::vector<std::pair<int32_t, int64_t>> moved_;  // StorePositions' storage
  // Messages polled since the loop last stored positions, and when (the
  // coarse wall clock, ms).
  int unstored_ = 0;
  int64_t stored_ms_ = 0;
  bool probing_ = true;
  bool closing_ = false;
  bool closed_ = false;
  ProbeState probe_;
  std::map<std::string, std::set<int32_t>> current_;
  std::vector<Held> held_;  // partitions paused for a retry back-off
  std::string topic_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<OffsetTracker> tracker_;
  std::map<int32_t, int64_t> high_;      // high watermark per partition at its assignment
  std::map<int32_t, int64_t> retrying_;  // offset handed over again after a back-off
  std::set<int32_t> full_;               // partitions paused for too many unfinished
  std::map<int32_t, int64_t> low_;       // low watermark per partition at its assignment
  std::map<int32_t, Expect> expect_;
  // Partitions whose position the client reset, and the positions of those
  // that moved since: committed explicitly, even below the committed
  // offset, so that the next start does not reset again.
  std::set<int32_t> reset_;
  std::map<int32_t, int64_t> reset_commit_;
  Clock::time_point reset_commit_after_{};
  // Finished positions of partitions given up whose commit was refused in
  // the rebalance; should the next assignment give one back, reading
  // resumes there and it is committed.
  std::map<int32_t, int64_t> refused_;
  std::unique_ptr<Lanes> lanes_;
  std::map<int32_t, LanePartition> lane_parts_;
  ConsumerMetrics metrics_;
};

}  // namespace kafka::internal
