#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/consumer.h"
#include "platform/base/format.h"

namespace kafka::internal {

void Consumer::Run(std::stop_token stop, const EventFunc& fn) {
  // A stop wakes the poll below at once; the wake-up is remembered by the
  // queue, so a stop between the check and the poll is not lost.
  std::stop_callback wake(stop, [q = queue_] { rd_kafka_queue_yield(q); });
  // With lanes, no lane starts another message once the stop is asked for.
  std::optional<std::stop_callback<std::function<void()>>> stop_lanes;
  if (lanes_) stop_lanes.emplace(stop, [l = lanes_.get()] { l->RequestStop(); });
  while (!stop.stop_requested()) {
    int wait = held_.empty() ? kIdleWaitMs : ResumeDue();
    if (!full_.empty()) ResumeDrained();
    if (lanes_) {
      ResumeRelieved();
      wait = std::min(wait, kLanesWaitMs);
    }
    // With messages handled since the last store the poll does not wait:
    // should nothing be there, the positions are stored before it does.
    if (unstored_ > 0) wait = 0;
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, full_.empty() ? wait : std::min(wait, kPausedWaitMs));
    const int64_t now_ms = metrics_.Polled();
    if (m == nullptr || unstored_ >= kStoreEvery || now_ms - stored_ms_ >= kStoreEveryMs || now_ms < stored_ms_) {
      StorePositions();
      metrics_.Fold();
      unstored_ = 0;
      stored_ms_ = now_ms;
    }
    metrics_.HeldBytes(tracker_->UnfinishedBytes());
    if (m == nullptr) continue;
    ++unstored_;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        logs::Errorf("[%s] kafka consumer error: %s", tag_, rd_kafka_message_errstr(m));
      }
    } else if (lanes_) {
      HandOver(m, fn);
      continue;  // the lane destroys the message
    } else {
      Handle(m, fn);
    }
    rd_kafka_message_destroy(m);
  }
  if (lanes_) {
    // Each lane finishes the message in hand; the rest stays unfinished and
    // is delivered again. The close commits what is finished.
    lanes_->Stop();
    StorePositions();
  }
}

void Consumer::HandOver(rd_kafka_message_t* m, const EventFunc& fn) {
  std::shared_ptr<rd_kafka_message_t> msg(m, &rd_kafka_message_destroy);
  const int32_t partition = m->partition;
  if (rd_kafka_topic_name(m->rkt) != topic_) return;
  LanePartition& part = lane_parts_[partition];
  // A paused partition fetches again from `next` once it is resumed, and a
  // message below `next` was handed over already.
  if (part.paused || (part.next >= 0 && m->offset < part.next)) return;
  CheckReset(m);
  part.next = m->offset + 1;

  auto h = std::make_shared<Handover>();
  auto high = high_.find(partition);
  h->possibly_handled = high == high_.end() || m->offset < high->second;
  h->deferred = Deferred(tracker_, tracker_->Begin(partition, m->offset, m->len + m->key_len));
  std::optional<std::string> key;
  if (options_.lane_key) key = options_.lane_key(Message(m).Value());
  // A message without a key keeps the order of its partition.
  std::string route = key ? "k" + *key : base::Sprintf("p%d", partition);
  // Each message gets a per-event function of its own when the options make
  // one, so that what its attempts learn (a retry, a notice sent) stays its
  // own while its lane goes on with other rooms.
  EventFunc own = options_.lane_event_func ? options_.lane_event_func() : EventFunc();
  metrics_.Read(partition);
  Lanes::Work work;
  work.partition = partition;
  work.run = [this, msg, h, own = std::move(own), &fn, wait = std::make_shared<LaneWait>()] {
    h->deferred_taken = false;
    Verdict v = own ? own(Message(msg.get(), h.get())) : fn(Message(msg.get(), h.get()));
    wait->Verdict(v.retry_after.count() > 0);
    if (v.err) logs::Errorf("[%v] handle error: %s", *this, v.err.text());
    // Its next attempt may find the effects of this one.
    if (v.retry_after.count() > 0) h->possibly_handled = true;
    return v;
  };
  work.finish = [h](bool commit) {
    if (!h->deferred_taken) h->deferred.Finish(commit);
  };
  lanes_->Submit(std::move(route), std::move(work));

  if (tracker_->Unfinished(partition) >= options_.lane_max_unfinished_per_partition || OverBound(partition)) {
    PauseForBackPressure(partition);
  }
  if (tracker_->Unfinished() >= options_.lane_max_unfinished) {
    for (auto& [p, lp] : lane_parts_) PauseForBackPressure(p);
  }
}

void Consumer::Handle(rd_kafka_message_t* m, const EventFunc& fn) {
  // Messages of a partition waiting out a back-off (or paused for too many
  // unfinished messages) were fetched before it was paused and moved back;
  // they come again later.
  if ((!held_.empty() || !full_.empty()) && IsHeld(m)) return;
  CheckReset(m);
  metrics_.Read(m->partition);
  Handover h;
  auto retry = retrying_.find(m->partition);
  const bool again = retry != retrying_.end() && retry->second == m->offset;
  if (retry != retrying_.end()) retrying_.erase(retry);
  auto high = high_.find(m->partition);
  h.possibly_handled = again || high == high_.end() || m->offset < high->second;
  h.tracker = &tracker_;
  h.bytes = m->len + m->key_len;
  if (again) {
    h.ticket = tracker_->Begin(m->partition, m->offset, h.bytes);  // the entry it kept while it waited
  } else {
    // Begun only should the function defer it or ask for a retry; else
    // begun and finished at once below.
    h.ticket = OffsetTracker::Ticket{m->partition, m->offset, 0};
    h.begun = false;
  }
  Verdict v;
  try {
    v = fn(Message(m, &h));
  } catch (const std::exception& e) {
    // An exception must not end the consumer thread (and the process): it
    // counts as an error of this event, which is not marked.
    v = Verdict(false, base::Errorf("per-event function threw: %s", e.what()));
  } catch (...) {
    v = Verdict(false, base::Error::New("per-event function threw"));
  }
  if (v.err) logs::Errorf("[%v] handle error: %s", *this, v.err.text());
  if (v.retry_after.count() > 0 || metrics_.Waiting()) {
    metrics_.Verdict(rd_kafka_topic_name(m->rkt), m->partition, v.retry_after.count() > 0);
  }
  if (v.retry_after.count() > 0) {
    // The message stays begun: the same entry is taken up when it comes again.
    if (!h.begun) tracker_->Begin(m->partition, m->offset, h.bytes);
    retrying_[m->partition] = m->offset;
    expect_[m->partition].next = m->offset;
    Hold(m, v.retry_after);
    return;
  }
  OffsetTracker::Load load;
  if (!h.begun) {
    load = tracker_->BeginAndFinish(m->partition, m->offset, h.bytes, v.commit);
  } else {
    if (!h.deferred_taken) tracker_->Finish(h.ticket, v.commit);
    load = tracker_->LoadOf(m->partition);
  }
  if (load.unfinished >= options_.max_unfinished_per_partition || OverBound(load)) PauseFull(m);
}

void Consumer::CheckReset(const rd_kafka_message_t* m) {
  auto it = expect_.find(m->partition);
  if (it == expect_.end()) return;
  const Expect want = it->second;
  it->second = Expect{m->offset + 1, false};
  if (want.next < 0 || m->offset == want.next) return;
  // The client's cached watermarks are those of the fetch that brought the
  // message; the assignment's are the fallback.
  int64_t lo = -1, hi = -1;
  rd_kafka_get_watermark_offsets(rk_, topic_.c_str(), m->partition, &lo, &hi);
  if (auto l = low_.find(m->partition); l != low_.end()) lo = std::max(lo, l->second);
  // Forward: the offset wanted fell below the log's start (retention); a gap
  // above it is not a reset (compaction, transaction markers). Backward: a
  // first message below the committed offset.
  const bool forward = m->offset > want.next && lo >= 0 && want.next < lo;
  const bool backward = want.first && m->offset < want.next;
  if (!forward && !backward) return;
  std::string text = base::Sprintf("offset reset %s[%d]: offset %d given up ", topic_, m->partition, want.next);
  if (forward) {
    text += base::Sprintf("(before the log's start %d), reading from offset %d; offsets %d to %d (%d) were not read",
                          lo, m->offset, want.next, m->offset - 1, m->offset - want.next);
  } else {
    text += base::Sprintf("(beyond the log's end %d), reading from offset %d", hi, m->offset);
  }
  logs::Errorf("[%s] kafka consumer error: %s", tag_, text);
  metrics_.OffsetReset(m->partition, forward ? m->offset - want.next : 0);
  reset_.insert(m->partition);
}

// The client commits a stored offset only when it is ahead of the
// committed one; after a reset backwards it never would be.
void Consumer::CommitResetPositions() {
  if (reset_commit_.empty() || Now() < reset_commit_after_) return;
  PartitionList list(static_cast<int>(reset_commit_.size()));
  for (const auto& [partition, position] : reset_commit_) list.Add(topic_.c_str(), partition)->offset = position;
  const rd_kafka_resp_err_t err = rd_kafka_commit(rk_, list.get(), 0);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    reset_commit_.clear();
    return;
  }
  logs::Waringf("[%s] kafka consumer: commit after an offset reset: %s; tried again in a second", tag_,
                rd_kafka_err2str(err));
  reset_commit_after_ = Now() + std::chrono::seconds(1);
}

void Consumer::StorePositions() {
  std::vector<std::pair<int32_t, int64_t>>& moved = moved_;
  tracker_->TakeAdvanced(&moved);
  if (rk_ == nullptr) return;
  if (!reset_.empty()) {
    for (const auto& [partition, position] : moved) {
      if (reset_.erase(partition) > 0) reset_commit_[partition] = position;
    }
  }
  if (moved.empty()) {
    CommitResetPositions();
    return;
  }
  // Through the topic's handle, as a plain consume loop stores: no list is
  // made and no topic looked up by name for each message.
  for (const auto& [partition, position] : moved) {
    const rd_kafka_resp_err_t err = rd_kafka_offset_store(rkt_, partition, position - 1);
    // A partition revoked meanwhile is refused; the others are stored.
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__STATE) continue;
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("mark offset %d of %s[%d]: %s", position - 1, topic_, partition, rd_kafka_err2str(err)));
  }
  CommitResetPositions();
}

// Leaves the group and commits what is marked, bounded by the close
// timeout; a consumer that could not close in time is dropped without it.
base::Error Consumer::Close() {
  closing_ = true;
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
  base::Error result;
  if (rd_kafka_error_t* e = rd_kafka_consumer_close_queue(rk_, q)) {
    result = base::Error::New(rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
  } else {
    auto deadline = Clock::now() + options_.close_timeout;
    if (options_.close_deadline) deadline = std::min(deadline, options_.close_deadline());
    const auto started = Clock::now();
    while (!rd_kafka_consumer_closed(rk_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result = base::Errorf("close did not finish within %d ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started).count());
        break;
      }
      // The close queue hands everything over as events (the rebalance
      // callback is not called for it): the revocation is answered here,
      // anything else is of no use any more.
      rd_kafka_event_t* ev = rd_kafka_queue_poll(q, static_cast<int>(std::min<int64_t>(left, 100)));
      if (ev == nullptr) continue;
      if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_REBALANCE) {
        Rebalance(rd_kafka_event_error(ev), rd_kafka_event_topic_partition_list(ev));
      }
      rd_kafka_event_destroy(ev);
    }
  }
  rd_kafka_queue_destroy(q);
  closed_ = !result;
  return result;
}

}  // namespace kafka::internal
