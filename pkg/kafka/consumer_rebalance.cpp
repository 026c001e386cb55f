#include <librdkafka/rdkafka.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/consumer.h"
#include "platform/base/format.h"

namespace kafka::internal {

namespace {

// How long the assignment waits for a partition's watermarks and committed offsets.
constexpr int kWatermarkTimeoutMs = 5000;
// How long a revoke waits for the finishes handed on of the partitions
// leaving (log-service entries in flight) before it commits.
constexpr auto kRevokeWaitForDeferred = std::chrono::seconds(5);

using PartitionMap = std::map<std::string, std::set<int32_t>>;

std::map<std::string, std::vector<int32_t>> ToMap(const PartitionMap& m) {
  std::map<std::string, std::vector<int32_t>> out;
  for (const auto& [topic, parts] : m) {
    if (!parts.empty()) out[topic].assign(parts.begin(), parts.end());
  }
  return out;
}

}  // namespace

void Consumer::OnRebalance(rd_kafka_t* /*rk*/, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                           void* opaque) {
  static_cast<Consumer*>(opaque)->Rebalance(err, parts);
}

void Consumer::Rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts) {
  RebalanceNotice notice;
  const rd_kafka_resp_err_t assign_err =
      err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS ? Assign(parts, &notice) : Revoke(err, parts, &notice);
  notice.Current = ToMap(current_);
  metrics_.Rebalanced(notice.Type, current_);
  if (!closing_) logs::Infof("[%s] kafka consumer rebalance: %v", tag_, notice);
  if (assign_err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("assign: %s", rd_kafka_err2str(assign_err)));
  }
}

rd_kafka_resp_err_t Consumer::Assign(rd_kafka_topic_partition_list_t* parts, RebalanceNotice* notice) {
  notice->Type = "assigned";
  PartitionMap next, claimed, released;
  for (int i = 0; parts != nullptr && i < parts->cnt; ++i) {
    const auto& p = parts->elems[i];
    next[p.topic].insert(p.partition);
    if (!current_[p.topic].count(p.partition)) claimed[p.topic].insert(p.partition);
  }
  for (const auto& [topic, ps] : current_) {
    for (int32_t p : ps) {
      if (!next[topic].count(p)) released[topic].insert(p);
    }
  }
  current_ = std::move(next);
  notice->Claimed = ToMap(claimed);
  notice->Released = ToMap(released);
  if (parts != nullptr) {
    NoteWatermarks(parts);
    ExpectCommitted(parts);
  }
  refused_.clear();
  return rd_kafka_assign(rk_, parts);
}

// What existed before this member got a partition may have been handled by
// an earlier member (or an earlier run of this one).
void Consumer::NoteWatermarks(const rd_kafka_topic_partition_list_t* parts) {
  for (int i = 0; i < parts->cnt; ++i) {
    const auto& p = parts->elems[i];
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk_, p.topic, p.partition, &low, &high, kWatermarkTimeoutMs) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      high = std::numeric_limits<int64_t>::max();  // unknown: every message counts as possibly handled
    }
    high_[p.partition] = high;
    low_[p.partition] = low;
  }
}

// The offsets the client will start from; a first message elsewhere is an
// offset reset (see CheckReset). A partition whose commit was refused when
// this member gave it up starts where its finished messages end.
void Consumer::ExpectCommitted(rd_kafka_topic_partition_list_t* parts) {
  const PartitionList committed = PartitionList::CopyOf(parts);
  const bool known = rd_kafka_committed(rk_, committed.get(), kWatermarkTimeoutMs) == RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int i = 0; i < committed.get()->cnt; ++i) {
    const rd_kafka_topic_partition_t& p = committed.get()->elems[i];
    const bool valid = known && p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0;
    expect_[p.partition] = Expect{valid ? p.offset : -1, valid};
    // Given up by this member in the generation just ended, so no one read
    // it since: what it finished then need not come again.
    auto r = refused_.find(p.partition);
    if (r == refused_.end() || std::string_view(p.topic) != topic_ || (valid && p.offset >= r->second)) continue;
    parts->elems[i].offset = r->second;
    expect_[p.partition] = Expect{r->second, true};
    reset_commit_[p.partition] = r->second;
  }
}

rd_kafka_resp_err_t Consumer::Revoke(rd_kafka_resp_err_t err, const rd_kafka_topic_partition_list_t* parts,
                                     RebalanceNotice* notice) {
  PartitionMap released;
  if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
    notice->Type = "revoked";
    for (int i = 0; parts != nullptr && i < parts->cnt; ++i) {
      const auto& p = parts->elems[i];
      released[p.topic].insert(p.partition);
      current_[p.topic].erase(p.partition);
    }
  } else {
    notice->Type = std::string("failed: ") + rd_kafka_err2str(err);
    released = std::move(current_);
    current_.clear();
  }
  notice->Released = ToMap(released);
  std::set<int32_t> leaving;
  for (const auto& [topic, ps] : released) {
    if (topic == topic_) leaving.insert(ps.begin(), ps.end());
  }
  if (lanes_) LeavePartitions(leaving);
  if (!closing_ && !leaving.empty()) CommitLeaving(leaving);
  // What is finished is stored before the partitions go (the client commits
  // it on the way out); what is unfinished is forgotten, and the next owner
  // starts from below it.
  StorePositions();
  ForgetPartitions(released);
  return rd_kafka_assign(rk_, nullptr);
}

// A partition paused (too many unfinished, or a back-off) that leaves this
// member is resumed, so it is not still paused should it come back; its next
// owner starts from the committed offset, not past the unhandled message.
void Consumer::ForgetPartitions(const PartitionMap& released) {
  PartitionList resume;
  for (const auto& [topic, ps] : released) {
    for (int32_t p : ps) {
      tracker_->Forget(p);
      high_.erase(p);
      low_.erase(p);
      expect_.erase(p);
      reset_.erase(p);
      reset_commit_.erase(p);
      retrying_.erase(p);
      if (full_.erase(p) > 0) resume.Add(topic.c_str(), p);
    }
  }
  for (const auto& h : held_) resume.Add(h.topic.c_str(), h.partition);
  held_.clear();
  if (!resume.empty()) rd_kafka_resume_partitions(rk_, resume.get());
}

// Partitions leaving this member with lanes: their queued messages are
// dropped (unfinished, for the next owner), their running ones finished, and
// what is finished is stored for the commit.
void Consumer::LeavePartitions(const std::set<int32_t>& partitions) {
  if (partitions.empty()) return;
  PartitionList resume;
  for (int32_t p : partitions) {
    lanes_->DropPartition(p);
    auto it = lane_parts_.find(p);
    if (it == lane_parts_.end()) continue;
    if (it->second.paused) resume.Add(topic_.c_str(), p);  // not still paused should it come back
    lane_parts_.erase(it);
  }
  if (!resume.empty()) rd_kafka_resume_partitions(rk_, resume.get());
  StorePositions();
}

// Partitions leaving this member outside the close: their deferred finishes
// (log-service entries in flight) are waited for, bounded, and what is
// finished is committed before they are given up.
void Consumer::CommitLeaving(const std::set<int32_t>& partitions) {
  const std::vector<int32_t> leaving(partitions.begin(), partitions.end());
  tracker_->WaitDeferred(leaving, Clock::now() + kRevokeWaitForDeferred);
  StorePositions();
  // A broker takes the ending generation's commit during the rebalance; the
  // test cluster refuses it, and the next owner starts from the last
  // periodic commit, unless it is this member again (refused_).
  const rd_kafka_resp_err_t err = rd_kafka_commit(rk_, nullptr, 0);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
  logs::Waringf("[%s] kafka consumer rebalance: commit before giving up partitions: %s", tag_, rd_kafka_err2str(err));
  for (int32_t p : leaving) {
    if (std::optional<int64_t> pos = tracker_->Position(p)) refused_[p] = *pos;
  }
}

}  // namespace kafka::internal
