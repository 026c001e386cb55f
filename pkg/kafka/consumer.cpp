#include "pkg/kafka/consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "lib/logs/logs.h"
#include "pkg/kafka/internal/client.h"
#include "pkg/kafka/lanes.h"
#include "pkg/kafka/internal/consumer_metrics.h"
#include "platform/base/format.h"
#include "platform/base/sync.h"

namespace kafka {

std::string_view Message::Topic() const {
  return m_->rkt != nullptr ? std::string_view(rd_kafka_topic_name(m_->rkt)) : std::string_view();
}
int32_t Message::Partition() const { return m_->partition; }
int64_t Message::Offset() const { return m_->offset; }
bool Message::HasKey() const { return m_->key != nullptr; }
std::string_view Message::Key() const {
  return m_->key != nullptr ? std::string_view(static_cast<const char*>(m_->key), m_->key_len) : std::string_view();
}
std::string_view Message::Value() const {
  return m_->payload != nullptr ? std::string_view(static_cast<const char*>(m_->payload), m_->len)
                                : std::string_view();
}
int64_t Message::Timestamp() const {
  rd_kafka_timestamp_type_t type;
  return rd_kafka_message_timestamp(m_, &type);
}
std::vector<std::pair<std::string, std::string>> Message::Headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  rd_kafka_headers_t* hdrs = nullptr;
  // The client parses headers on first access and keeps them with the
  // message; the message itself is not changed in a way the caller sees.
  if (rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(m_), &hdrs) != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  const char* name;
  const void* value;
  size_t size;
  for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
    out.emplace_back(name, value != nullptr ? std::string(static_cast<const char*>(value), size) : std::string());
  }
  return out;
}

struct Deferred::State {
  std::shared_ptr<OffsetTracker> tracker;
  OffsetTracker::Ticket ticket;
  std::atomic<bool> done{false};
};

Deferred::Deferred(std::shared_ptr<OffsetTracker> tracker, OffsetTracker::Ticket ticket)
    : state_(std::make_shared<State>()) {
  state_->tracker = std::move(tracker);
  state_->ticket = ticket;
}

void Deferred::Finish(bool commit) const {
  if (state_ == nullptr || state_->done.exchange(true)) return;
  state_->tracker->Finish(state_->ticket, commit);
}

void Deferred::MarkHandedOn() const {
  if (state_ != nullptr) state_->tracker->MarkDeferred(state_->ticket);
}

Deferred Message::Defer() const {
  if (handover_ == nullptr) return {};
  handover_->deferred_taken = true;
  if (!handover_->deferred && handover_->tracker != nullptr) {
    handover_->deferred = Deferred(*handover_->tracker, handover_->ticket);
  }
  handover_->deferred.MarkHandedOn();
  return handover_->deferred;
}

namespace {

using Clock = std::chrono::steady_clock;

// Wakes the loop's poll from another thread (a deferred finish moved a
// position); forgets the queue before the consumer destroys it. A finish on
// the loop's own thread needs no wake-up: the loop stores positions after
// every message.
struct Waker {
  base::Mutex mu;
  rd_kafka_queue_t* queue GUARDED_BY(mu) = nullptr;
  std::atomic<std::thread::id> loop{};
  // With lanes, finishes come from the lanes all the time and the loop
  // looks at positions on every turn anyway (at least every kLanesWaitMs):
  // it is woken only when a count falls to where a partition paused for
  // back-pressure is resumed. Set before the loop starts.
  bool at_resume_counts_only = false;
  size_t resume_in_partition = 0;
  size_t resume_total = 0;
  void Finished(const OffsetTracker::Finished& f) {
    if (at_resume_counts_only && f.unfinished_in_partition != resume_in_partition &&
        f.unfinished != resume_total) {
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

// How long the assignment waits for a partition's high watermark.
constexpr int kWatermarkTimeoutMs = 5000;
// How long a revoke waits for the finishes handed on of the partitions
// leaving (log-service entries in flight) before it commits.
constexpr auto kRevokeWaitForDeferred = std::chrono::seconds(5);

// Longest single wait of the loop when nothing is due; a cancelled stop
// token cuts it short at once (see Consumer::Run).
constexpr int kIdleWaitMs = 1000;
// Longest wait while a partition waits out a retry back-off, so a clock
// that is stepped from outside is looked at often enough.
constexpr int kPausedWaitMs = 100;
// Longest wait with lanes: partitions paused for back-pressure are looked
// at this often (a finish on a lane also wakes the loop).
constexpr int kLanesWaitMs = 50;

// One group consumer subscribed to one topic, with the state its callbacks
// keep. Used by the one thread that runs the loop; librdkafka calls the
// callbacks on that thread too (from inside the poll calls).
class Consumer {
 public:
  Consumer(std::string tag, const ConsumerOptions& options)
      : tag_(std::move(tag)),
        options_(options),
        waker_(std::make_shared<Waker>()),
        tracker_(std::make_shared<OffsetTracker>([w = waker_](const OffsetTracker::Finished& f) { w->Finished(f); })) {
    if (options_.lanes > 1) {
      // ResumeRelieved resumes a partition at half of each limit.
      waker_->at_resume_counts_only = true;
      waker_->resume_in_partition = options_.lane_max_unfinished_per_partition / 2;
      waker_->resume_total = options_.lane_max_unfinished / 2;
    }
  }
  ~Consumer() {
    // Queued work holds messages, which must be gone before the handle is.
    lanes_.reset();
    waker_->Set(nullptr);
    if (rkt_ != nullptr) rd_kafka_topic_destroy(rkt_);
    if (queue_ != nullptr) rd_kafka_queue_destroy(queue_);
    if (rk_ != nullptr) {
      rd_kafka_destroy_flags(rk_, closed_ ? 0 : RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    }
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The handle's default text form: the client instance name.
  std::string String() const { return rk_ != nullptr ? rd_kafka_name(rk_) : "<nil>"; }

  base::Error Create(const std::string& topic, const SettingsSource& settings);
  void Run(std::stop_token stop, const EventFunc& fn);
  base::Error Close();
  // Stores the positions that moved, for the next commit.
  void StorePositions();

 private:
  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static int OnStatistics(rd_kafka_t* rk, char* json, size_t len, void* opaque);
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque);
  void Rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts);
  void Handle(rd_kafka_message_t* m, const EventFunc& fn);
  void Hold(const rd_kafka_message_t* m, std::chrono::milliseconds backoff);
  bool IsHeld(const rd_kafka_message_t* m) const;
  int ResumeDue();
  // Pauses the message's partition after it (too many unfinished) / resumes
  // the partitions paused so whose count dropped to half.
  void PauseFull(const rd_kafka_message_t* m);
  void ResumeDrained();
  // Lanes: hands the message (taking it) to the lane of its key.
  void HandOver(rd_kafka_message_t* m, const EventFunc& fn);
  // Tells an offset reset by the message about to be taken: one error line
  // and the metric, and its position is then committed explicitly.
  void CheckReset(const rd_kafka_message_t* m);
  void CommitResetPositions();
  void PauseForBackPressure(int32_t partition);
  void ResumeRelieved();
  void LeavePartitions(const std::set<int32_t>& partitions);
  void CommitLeaving(const std::set<int32_t>& partitions);
  // The bounds that hold for one lane and for many: the tracker's entries
  // (finished messages waiting behind a stuck one among them), and bytes
  // over the partition's share.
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

  const std::string tag_;  // the group id the loop's lines show
  const ConsumerOptions options_;  // a copy: the caller's may end before the consumer closes
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_queue_t* queue_ = nullptr;  // the consumer queue the loop polls
  rd_kafka_topic_t* rkt_ = nullptr;    // the topic's handle, for storing positions
  std::vector<std::pair<int32_t, int64_t>> moved_;  // StorePositions' storage
  bool probing_ = true;
  bool closing_ = false;
  bool closed_ = false;
  internal::ProbeState probe_;
  std::map<std::string, std::set<int32_t>> current_;
  std::vector<Held> held_;  // partitions paused for a retry back-off
  std::string topic_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<OffsetTracker> tracker_;
  std::map<int32_t, int64_t> high_;       // high watermark per partition at its assignment
  std::map<int32_t, int64_t> retrying_;   // offset handed over again after a back-off
  std::set<int32_t> full_;                // partitions paused for too many unfinished
  std::map<int32_t, int64_t> low_;        // low watermark per partition at its assignment
  // Per partition: the offset the next message read should have (the
  // committed one at the assignment, then the one after the last taken), and
  // whether nothing was read since the assignment.
  struct Expect {
    int64_t next = -1;
    bool first = false;
  };
  std::map<int32_t, Expect> expect_;
  // Partitions whose position the client reset, and the positions of those
  // that have moved since: committed explicitly, even below the committed
  // offset, so that the next start does not reset again.
  std::set<int32_t> reset_;
  std::map<int32_t, int64_t> reset_commit_;
  Clock::time_point reset_commit_after_{};
  // Finished positions of partitions given up whose commit the coordinator
  // refused (during the rebalance); should the next assignment give one
  // back, reading resumes there and it is committed.
  std::map<int32_t, int64_t> refused_;

  // Lanes only. Per partition: the offset after the last message handed
  // over (a message below it that the client delivers again, after a pause,
  // is not handed over twice), and whether it is paused for back-pressure.
  struct LanePartition {
    int64_t next = -1;
    bool paused = false;
  };
  std::unique_ptr<Lanes> lanes_;
  std::map<int32_t, LanePartition> lane_parts_;
  internal::ConsumerMetrics metrics_;
};

void Consumer::OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* c = static_cast<Consumer*>(opaque);
  if (c->probing_) {
    c->probe_.Note(static_cast<rd_kafka_resp_err_t>(err), reason);
    return;
  }
  logs::Errorf("[%s] kafka consumer error: %s", c->tag_, reason);
}

int Consumer::OnStatistics(rd_kafka_t* rk, char* json, size_t len, void* opaque) {
  static_cast<Consumer*>(opaque)->metrics_.Statistics(std::string_view(json, len));
  return 0;  // the client frees the text
}

void Consumer::OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                           void* opaque) {
  static_cast<Consumer*>(opaque)->Rebalance(err, parts);
}

std::map<std::string, std::vector<int32_t>> ToMap(const std::map<std::string, std::set<int32_t>>& m) {
  std::map<std::string, std::vector<int32_t>> out;
  for (const auto& [topic, parts] : m) {
    if (!parts.empty()) out[topic].assign(parts.begin(), parts.end());
  }
  return out;
}

// Range assignment is an eager protocol: a rebalance first revokes every
// partition held, then assigns the member its whole new share.
void Consumer::Rebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts) {
  std::map<std::string, std::set<int32_t>> claimed, released;
  RebalanceNotice notice;
  rd_kafka_resp_err_t assign_err;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    notice.Type = "assigned";
    std::map<std::string, std::set<int32_t>> next;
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
    // What existed before this member got a partition may have been handled
    // by an earlier member (or an earlier run of this one).
    for (int i = 0; parts != nullptr && i < parts->cnt; ++i) {
      const auto& p = parts->elems[i];
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, p.topic, p.partition, &low, &high, kWatermarkTimeoutMs) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        high = std::numeric_limits<int64_t>::max();  // unknown: every message counts as possibly handled
      }
      high_[p.partition] = high;
      low_[p.partition] = low;
    }
    // The offsets the client will start from; a first message elsewhere is
    // an offset reset (see CheckReset).
    if (parts != nullptr) {
      rd_kafka_topic_partition_list_t* committed = rd_kafka_topic_partition_list_copy(parts);
      const bool known = rd_kafka_committed(rk_, committed, kWatermarkTimeoutMs) == RD_KAFKA_RESP_ERR_NO_ERROR;
      for (int i = 0; i < committed->cnt; ++i) {
        const auto& p = committed->elems[i];
        const bool valid = known && p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0;
        expect_[p.partition] = Expect{valid ? p.offset : -1, valid};
        // Given up by this member in the generation just ended, so no one
        // read it since: what it finished then need not come again.
        auto r = refused_.find(p.partition);
        if (r == refused_.end() || std::string_view(p.topic) != topic_ || (valid && p.offset >= r->second)) continue;
        parts->elems[i].offset = r->second;
        expect_[p.partition] = Expect{r->second, true};
        reset_commit_[p.partition] = r->second;
      }
      rd_kafka_topic_partition_list_destroy(committed);
    }
    refused_.clear();
    assign_err = rd_kafka_assign(rk_, parts);
  } else {
    notice.Type = err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS ? "revoked"
                                                              : std::string("failed: ") + rd_kafka_err2str(err);
    if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
      for (int i = 0; parts != nullptr && i < parts->cnt; ++i) {
        const auto& p = parts->elems[i];
        released[p.topic].insert(p.partition);
        current_[p.topic].erase(p.partition);
      }
    } else {
      released = std::move(current_);
      current_.clear();
    }
    std::set<int32_t> leaving;
    for (const auto& [topic, ps] : released) {
      if (topic == topic_) leaving.insert(ps.begin(), ps.end());
    }
    if (lanes_) LeavePartitions(leaving);
    if (!closing_ && !leaving.empty()) CommitLeaving(leaving);
    // What is finished is stored before the partitions go (the client
    // commits it on the way out); what is unfinished is forgotten, and the
    // next owner starts from below it.
    StorePositions();
    for (const auto& [topic, ps] : released) {
      for (int32_t p : ps) {
        tracker_->Forget(p);
        high_.erase(p);
        low_.erase(p);
        expect_.erase(p);
        reset_.erase(p);
        reset_commit_.erase(p);
        retrying_.erase(p);
        if (full_.erase(p) > 0) {
          rd_kafka_topic_partition_list_t* resume = rd_kafka_topic_partition_list_new(1);
          rd_kafka_topic_partition_list_add(resume, topic.c_str(), p);
          rd_kafka_resume_partitions(rk_, resume);
          rd_kafka_topic_partition_list_destroy(resume);
        }
      }
    }
    // A partition paused for a back-off that leaves this member is resumed,
    // so it is not still paused should it come back; its next owner starts
    // from the committed offset, which is not past the unhandled message.
    if (!held_.empty()) {
      rd_kafka_topic_partition_list_t* resume = rd_kafka_topic_partition_list_new(static_cast<int>(held_.size()));
      for (const auto& h : held_) rd_kafka_topic_partition_list_add(resume, h.topic.c_str(), h.partition);
      rd_kafka_resume_partitions(rk_, resume);
      rd_kafka_topic_partition_list_destroy(resume);
      held_.clear();
    }
    assign_err = rd_kafka_assign(rk_, nullptr);
  }
  notice.Claimed = ToMap(claimed);
  notice.Released = ToMap(released);
  notice.Current = ToMap(current_);
  metrics_.Rebalanced(notice.Type, current_);
  if (!closing_) logs::Infof("[%s] kafka consumer rebalance: %v", tag_, notice);
  if (assign_err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("assign: %s", rd_kafka_err2str(assign_err)));
  }
}

base::Error Consumer::Create(const std::string& topic, const SettingsSource& settings) {
  internal::ClientConf conf;
  for (const auto& [k, v] : internal::ConsumerSettings()) conf.Set(k, v);
  if (options_.lanes > 1) {
    // With lanes a partition paused for back-pressure is resumed by a fetch
    // of its own, which goes out only once the fetch in flight for the
    // other partitions returns; a broker holds that one up to the fetch
    // wait when they have nothing new. A short wait keeps the lanes fed.
    conf.Set("fetch.wait.max.ms", "50");
  }
  for (const auto& [k, v] : options_.client_settings) conf.Set(k, v);
  if (base::Error err = conf.TakeError()) {
    return base::Errorf("kafka consumer config invalidate. config: %v. err: %v", conf.Values(), err.text());
  }

  Settings s = settings();
  auto [bootstrap, berr] = internal::BootstrapList(s.Brokers);
  if (berr) return base::Errorf("create kafka consumer error: %s", berr.text());
  conf.Set("bootstrap.servers", bootstrap);
  conf.Set("group.id", s.GroupID);
  if (base::Error err = conf.TakeError()) return base::Errorf("create kafka consumer error: %s", err.text());
  // Per-partition lag and committed offset come from the client's reports,
  // which it hands over inside the loop's poll.
  if (int64_t ms = internal::StatisticsIntervalMs(); ms > 0) {
    conf.Set("statistics.interval.ms", std::to_string(ms));
    if (base::Error err = conf.TakeError()) return base::Errorf("create kafka consumer error: %s", err.text());
    rd_kafka_conf_set_stats_cb(conf.get(), &Consumer::OnStatistics);
  }

  rd_kafka_conf_set_opaque(conf.get(), this);
  rd_kafka_conf_set_error_cb(conf.get(), &Consumer::OnError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), &Consumer::OnRebalance);
  rd_kafka_conf_set_log_cb(conf.get(), &internal::LogToDebug);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  // A bootstrap address that does not resolve yet fails here too.
  if (rk == nullptr) {
    return base::Errorf("create kafka consumer error: %s", errstr).WithClass(base::FailureClass::kConnection);
  }
  conf.Release();
  rk_ = rk;

  // The client connects lazily: make sure a broker answers before the
  // consumer counts as created.
  if (base::Error err = internal::ProbeBrokers(rk_, probe_, options_.connect_timeout)) {
    return base::Errorf("create kafka consumer error: %s", err.text()).WithClass(base::FailureClass::kConnection);
  }
  probing_ = false;

  rd_kafka_poll_set_consumer(rk_);
  queue_ = rd_kafka_queue_get_consumer(rk_);
  waker_->Set(queue_);
  topic_ = topic;
  rkt_ = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (rkt_ == nullptr) {
    return base::Errorf("create kafka consumer error: %s", rd_kafka_err2str(rd_kafka_last_error()))
        .WithClass(base::FailureClass::kConnection);
  }
  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk_, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("create kafka consumer error: %s", rd_kafka_err2str(err)).WithClass(
        base::FailureClass::kConnection);
  }
  if (options_.lanes > 1) {
    lanes_ = std::make_unique<Lanes>(options_.lanes);
    if (options_.lane_hold_check) lanes_->SetHoldCheck(options_.lane_hold_check, std::chrono::milliseconds(250));
  }
  return {};
}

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
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, full_.empty() ? wait : std::min(wait, kPausedWaitMs));
    StorePositions();
    metrics_.Polled();
    metrics_.HeldBytes(tracker_->UnfinishedBytes());
    if (m == nullptr) continue;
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
  work.run = [this, msg, h, own = std::move(own), &fn, wait = std::make_shared<internal::LaneWait>()] {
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

void Consumer::PauseForBackPressure(int32_t partition) {
  LanePartition& part = lane_parts_[partition];
  if (part.paused || part.next < 0) return;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(parts, topic_.c_str(), partition);
  // The client drops what it fetched beyond the last message delivered;
  // ResumeRelieved fetches again from the last one handed over.
  rd_kafka_resp_err_t err = rd_kafka_pause_partitions(rk_, parts);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = p->err;
  rd_kafka_topic_partition_list_destroy(parts);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("pause %s[%d]: %s", topic_, partition, rd_kafka_err2str(err)));
    return;
  }
  part.paused = true;
}

void Consumer::ResumeRelieved() {
  if (tracker_->Unfinished() > options_.lane_max_unfinished / 2) return;
  rd_kafka_topic_partition_list_t* resume = nullptr;
  for (auto& [partition, part] : lane_parts_) {
    if (!part.paused || tracker_->Unfinished(partition) > options_.lane_max_unfinished_per_partition / 2 ||
        !BelowHalfBound(partition)) {
      continue;
    }
    if (resume == nullptr) resume = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(resume, topic_.c_str(), partition)->offset = part.next;
    part.paused = false;
  }
  if (resume == nullptr) return;
  rd_kafka_resp_err_t err = rd_kafka_resume_partitions(rk_, resume);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The seek starts the fetch at once (a resume alone waits for the
    // fetcher's next round, up to a second), from the message after the
    // last one handed over.
    if (rd_kafka_error_t* e = rd_kafka_seek_partitions(rk_, resume, 0)) {
      err = rd_kafka_error_code(e);
      rd_kafka_error_destroy(e);
    }
  }
  rd_kafka_topic_partition_list_destroy(resume);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("resume: %s", rd_kafka_err2str(err)));
  }
}

// Partitions leaving this member with lanes: their queued messages are
// dropped (they stay unfinished and go to the next owner), the lanes finish
// what they started of them, and what is finished is stored (CommitLeaving
// commits it). At the close the lanes have stopped already and the close
// commits.
void Consumer::LeavePartitions(const std::set<int32_t>& partitions) {
  if (partitions.empty()) return;
  rd_kafka_topic_partition_list_t* resume = nullptr;
  for (int32_t p : partitions) {
    lanes_->DropPartition(p);
    auto it = lane_parts_.find(p);
    if (it == lane_parts_.end()) continue;
    if (it->second.paused) {
      // Not still paused should it come back.
      if (resume == nullptr) resume = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(resume, topic_.c_str(), p);
    }
    lane_parts_.erase(it);
  }
  if (resume != nullptr) {
    rd_kafka_resume_partitions(rk_, resume);
    rd_kafka_topic_partition_list_destroy(resume);
  }
  StorePositions();
}

// Partitions leaving this member (not at the close, whose drain came first):
// the finishes handed on of their messages (log-service entries in flight)
// are waited for, bounded, and what is finished is committed before they
// are given up; what is still unfinished goes to the next owner.
void Consumer::CommitLeaving(const std::set<int32_t>& partitions) {
  const std::vector<int32_t> leaving(partitions.begin(), partitions.end());
  tracker_->WaitDeferred(leaving, Clock::now() + kRevokeWaitForDeferred);
  StorePositions();
  // A broker accepts the commit of the generation that is ending while the
  // group prepares to rebalance; the test cluster refuses it. Then the
  // next owner starts from the last periodic commit, unless it is this
  // member again (see refused_).
  rd_kafka_resp_err_t err = rd_kafka_commit(rk_, nullptr, 0);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
  logs::Waringf("[%s] kafka consumer rebalance: commit before giving up partitions: %s", tag_,
                rd_kafka_err2str(err));
  for (int32_t p : leaving) {
    if (std::optional<int64_t> pos = tracker_->Position(p)) refused_[p] = *pos;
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
  h.ticket = tracker_->Begin(m->partition, m->offset, m->len + m->key_len);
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
  metrics_.Verdict(rd_kafka_topic_name(m->rkt), m->partition, v.retry_after.count() > 0);
  if (v.retry_after.count() > 0) {
    // The message stays begun: the same entry is taken up when it comes again.
    retrying_[m->partition] = m->offset;
    expect_[m->partition].next = m->offset;
    Hold(m, v.retry_after);
    return;
  }
  if (!h.deferred_taken) tracker_->Finish(h.ticket, v.commit);
  const OffsetTracker::Load load = tracker_->LoadOf(m->partition);
  if (load.unfinished >= options_.max_unfinished_per_partition || OverBound(load)) PauseFull(m);
  StorePositions();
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
  // A later message where the offset wanted is below the log's start (gone
  // by retention) is a forward reset; a gap above it is not (a compacted
  // log, a transaction's markers). A first message below the committed
  // offset can only come from a reset.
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
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(reset_commit_.size()));
  for (const auto& [partition, position] : reset_commit_) {
    rd_kafka_topic_partition_list_add(list, topic_.c_str(), partition)->offset = position;
  }
  rd_kafka_resp_err_t err = rd_kafka_commit(rk_, list, 0);
  rd_kafka_topic_partition_list_destroy(list);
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

void Consumer::PauseFull(const rd_kafka_message_t* m) {
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(parts, rd_kafka_topic_name(m->rkt), m->partition);
  rd_kafka_resp_err_t err = rd_kafka_pause_partitions(rk_, parts);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = p->err;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Fetching goes on after this message once the partition is resumed.
    p->offset = m->offset + 1;
    if (rd_kafka_error_t* e = rd_kafka_seek_partitions(rk_, parts, 0)) {
      err = rd_kafka_error_code(e);
      rd_kafka_error_destroy(e);
    }
  }
  rd_kafka_topic_partition_list_destroy(parts);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("pause %s[%d] after offset %d: %s", rd_kafka_topic_name(m->rkt), m->partition,
                               m->offset, rd_kafka_err2str(err)));
    return;
  }
  full_.insert(m->partition);
}

void Consumer::ResumeDrained() {
  rd_kafka_topic_partition_list_t* resume = nullptr;
  for (auto it = full_.begin(); it != full_.end();) {
    if (tracker_->Unfinished(*it) <= options_.max_unfinished_per_partition / 2 && BelowHalfBound(*it)) {
      if (resume == nullptr) resume = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(resume, topic_.c_str(), *it);
      it = full_.erase(it);
    } else {
      ++it;
    }
  }
  if (resume == nullptr) return;
  rd_kafka_resp_err_t err = rd_kafka_resume_partitions(rk_, resume);
  rd_kafka_topic_partition_list_destroy(resume);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("resume: %s", rd_kafka_err2str(err)));
  }
}

bool Consumer::IsHeld(const rd_kafka_message_t* m) const {
  if (full_.count(m->partition) > 0) return true;
  const char* topic = rd_kafka_topic_name(m->rkt);
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& h) { return h.partition == m->partition && h.topic == topic; });
}

void Consumer::Hold(const rd_kafka_message_t* m, std::chrono::milliseconds backoff) {
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(parts, rd_kafka_topic_name(m->rkt), m->partition);
  rd_kafka_resp_err_t err = rd_kafka_pause_partitions(rk_, parts);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = p->err;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Fetching starts again at this message once the partition is resumed;
    // what was fetched beyond it is dropped by the client.
    p->offset = m->offset;
    if (rd_kafka_error_t* e = rd_kafka_seek_partitions(rk_, parts, 0)) {
      err = rd_kafka_error_code(e);
      rd_kafka_error_destroy(e);
    }
  }
  rd_kafka_topic_partition_list_destroy(parts);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    logs::Errorf("[%s] kafka consumer error: %s", tag_,
                 base::Sprintf("hold %s[%d] at offset %d: %s", rd_kafka_topic_name(m->rkt), m->partition, m->offset,
                               rd_kafka_err2str(err)));
    return;
  }
  held_.push_back(Held{rd_kafka_topic_name(m->rkt), m->partition, Now() + backoff});
}

// Resumes the partitions whose back-off is over; returns how long the next
// poll may wait.
int Consumer::ResumeDue() {
  const auto now = Now();
  auto next = Clock::time_point::max();
  rd_kafka_topic_partition_list_t* resume = nullptr;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->resume_at <= now) {
      if (resume == nullptr) resume = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(resume, it->topic.c_str(), it->partition);
      it = held_.erase(it);
    } else {
      next = std::min(next, it->resume_at);
      ++it;
    }
  }
  if (resume != nullptr) {
    rd_kafka_resp_err_t err = rd_kafka_resume_partitions(rk_, resume);
    rd_kafka_topic_partition_list_destroy(resume);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logs::Errorf("[%s] kafka consumer error: %s", tag_, base::Sprintf("resume: %s", rd_kafka_err2str(err)));
    }
  }
  if (held_.empty()) return kIdleWaitMs;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kPausedWaitMs));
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

// A ready group consumer subscribed to `topic` alone, whose lines are tagged
// with `tag`, or the reason it could not be made.
base::Result<std::unique_ptr<Consumer>> getKafkaConsumer(const std::string& topic, const SettingsSource& settings,
                                                         const std::string& tag, const ConsumerOptions& options) {
  auto consumer = std::make_unique<Consumer>(tag, options);
  if (base::Error err = consumer->Create(topic, settings)) return err;
  return consumer;
}

}  // namespace

void StartKafkaConsumer(std::stop_token stop, EventFunc fn, std::string topic, const SettingsSource& settings,
                        const ConsumerOptions& options) {
  const std::string group = settings().GroupID;
  logs::Infof("[%s] starts up kafka consumer...", group);
  auto backoff = options.retry_backoff_min;
  while (!stop.stop_requested()) {
    auto [consumer, err] = getKafkaConsumer(topic, settings, group, options);
    if (err) {
      logs::Error(err.text());
      // Wrong settings or no broker at all stay so; anything else (no
      // broker answered, for one) may pass: try again until the stop.
      if (!err.retryable()) break;
      if (!base::SleepFor(stop, backoff)) break;
      backoff = std::min(backoff * 2, options.retry_backoff_max);
      continue;
    }
    consumer->Run(stop, fn);
    logs::Infof("[%s] stop kafka consumer...", group);
    consumer->StorePositions();
    if (options.before_close) options.before_close();
    consumer->StorePositions();
    if (base::Error cerr = consumer->Close()) {
      logs::Errorf("[%s] stop kafka consumer error: %s", group, cerr.text());
      if (options.on_close_failed) options.on_close_failed();
    }
    break;
  }
  if (options.on_closed) options.on_closed();
}

}  // namespace kafka
