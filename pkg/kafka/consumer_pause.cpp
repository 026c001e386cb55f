#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/consumer.h"
#include "platform/base/format.h"

namespace kafka::internal {

namespace {

rd_kafka_resp_err_t Seek(rd_kafka_t* rk, const PartitionList& parts) {
  rd_kafka_error_t* e = rd_kafka_seek_partitions(rk, parts.get(), 0);
  if (e == nullptr) return RD_KAFKA_RESP_ERR_NO_ERROR;
  const rd_kafka_resp_err_t err = rd_kafka_error_code(e);
  rd_kafka_error_destroy(e);
  return err;
}

}  // namespace

rd_kafka_resp_err_t Consumer::PauseAt(const char* topic, int32_t partition, int64_t seek_to) {
  PartitionList parts;
  rd_kafka_topic_partition_t* p = parts.Add(topic, partition);
  rd_kafka_resp_err_t err = rd_kafka_pause_partitions(rk_, parts.get());
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = p->err;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || seek_to < 0) return err;
  p->offset = seek_to;
  return Seek(rk_, parts);
}

void Consumer::Resume(const PartitionList& list, bool seek) {
  if (list.empty()) return;
  rd_kafka_resp_err_t err = rd_kafka_resume_partitions(rk_, list.get());
  // The seek starts the fetch at once; a resume alone waits for the
  // fetcher's next round, up to a second.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR && seek) err = Seek(rk_, list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("resume: %s", rd_kafka_err2str(err)));
  }
}

void Consumer::PauseFull(const rd_kafka_message_t* m) {
  // Fetching goes on after this message once the partition is resumed.
  const char* topic = rd_kafka_topic_name(m->rkt);
  if (rd_kafka_resp_err_t err = PauseAt(topic, m->partition, m->offset + 1); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf(
        "[%s] kafka consumer error: %s", tag_,
        base::Sprintf("pause %s[%d] after offset %d: %s", topic, m->partition, m->offset, rd_kafka_err2str(err)));
    return;
  }
  full_.insert(m->partition);
}

void Consumer::ResumeDrained() {
  PartitionList resume;
  for (auto it = full_.begin(); it != full_.end();) {
    if (tracker_->Unfinished(*it) <= options_.max_unfinished_per_partition / 2 && BelowHalfBound(*it)) {
      resume.Add(topic_.c_str(), *it);
      it = full_.erase(it);
    } else {
      ++it;
    }
  }
  Resume(resume);
}

bool Consumer::IsHeld(const rd_kafka_message_t* m) const {
  if (full_.count(m->partition) > 0) return true;
  const char* topic = rd_kafka_topic_name(m->rkt);
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& h) { return h.partition == m->partition && h.topic == topic; });
}

void Consumer::Hold(const rd_kafka_message_t* m, std::chrono::milliseconds backoff) {
  // Fetching starts again at this message once the partition is resumed;
  // what was fetched beyond it is dropped by the client.
  const char* topic = rd_kafka_topic_name(m->rkt);
  if (rd_kafka_resp_err_t err = PauseAt(topic, m->partition, m->offset); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("hold %s[%d] at offset %d: %s", topic, m->partition, m->offset, rd_kafka_err2str(err)));
    return;
  }
  held_.push_back(Held{topic, m->partition, Now() + backoff});
}

int Consumer::ResumeDue() {
  const auto now = Now();
  auto next = Clock::time_point::max();
  PartitionList resume;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->resume_at <= now) {
      resume.Add(it->topic.c_str(), it->partition);
      it = held_.erase(it);
    } else {
      next = std::min(next, it->resume_at);
      ++it;
    }
  }
  Resume(resume);
  if (held_.empty()) return kIdleWaitMs;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kPausedWaitMs));
}

void Consumer::PauseForBackPressure(int32_t partition) {
  LanePartition& part = lane_parts_[partition];
  if (part.paused || part.next < 0) return;
  // The client drops what it fetched beyond the last message delivered;
  // ResumeRelieved fetches again from the last one handed over.
  if (rd_kafka_resp_err_t err = PauseAt(topic_.c_str(), partition, -1); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("pause %s[%d]: %s", topic_, partition, rd_kafka_err2str(err)));
    return;
  }
  part.paused = true;
}

void Consumer::ResumeRelieved() {
  if (tracker_->Unfinished() > options_.lane_max_unfinished / 2) return;
  PartitionList resume;
  for (auto& [partition, part] : lane_parts_) {
    if (!part.paused || tracker_->Unfinished(partition) > options_.lane_max_unfinished_per_partition / 2 ||
        !BelowHalfBound(partition)) {
      continue;
    }
    // From the message after the last one handed over.
    resume.Add(topic_.c_str(), partition)->offset = part.next;
    part.paused = false;
  }
  Resume(resume, /*seek=*/true);
}

// The partitions' shares add up to the byte bound, which so holds for all.
size_t Consumer::ByteShare() const {
  auto it = current_.find(topic_);
  const size_t n = it == current_.end() || it->second.empty() ? 1 : it->second.size();
  return std::max<size_t>(1, options_.max_unfinished_bytes / n);
}

bool Consumer::OverBound(int32_t partition) const { return OverBound(tracker_->LoadOf(partition)); }

bool Consumer::OverBound(const OffsetTracker::Load& load) const {
  if (load.kept > options_.max_kept_per_partition) return true;
  // The share is looked at only when something is unfinished.
  return options_.max_unfinished_bytes > 0 && load.unfinished_bytes > 0 && load.unfinished_bytes >= ByteShare();
}

bool Consumer::BelowHalfBound(int32_t partition) const {
  if (tracker_->Kept(partition) > options_.max_kept_per_partition / 2) return false;
  return options_.max_unfinished_bytes == 0 || tracker_->UnfinishedBytes(partition) <= ByteShare() / 2;
}

}  // namespace kafka::internal
