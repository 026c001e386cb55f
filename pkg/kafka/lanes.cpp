#include "pkg/kafka/lanes.h"

#include <algorithm>
#include <exception>

#include "platform/base/format.h"

namespace kafka {

namespace {

// FNV-1a: stable across runs and builds, so a room's lane does not depend on
// the standard library's hash.
uint64_t Hash(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The verdict of one run; an exception counts as an error of this unit,
// which then finishes unmarked (as the one-lane loop treats it).
Verdict RunOnce(const std::function<Verdict()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return Verdict(false, base::Errorf("per-event function threw: %s", e.what()));
  } catch (...) {
    return Verdict(false, base::Error::New("per-event function threw"));
  }
}

}  // namespace

Lanes::Lanes(int lanes) {
  const int n = std::max(1, lanes);
  for (int i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    l->thread = std::thread([this, l] { Run(l); });
  }
}

void Lanes::RequestStop() {
  {
    base::MutexLock l(&mu_);
    stopping_.store(true, std::memory_order_release);
    for (auto& lane : lanes_) lane->sleeping = false;
  }
  for (auto& lane : lanes_) lane->cv.SignalAll();
}

Lanes::~Lanes() {
  Stop();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

int Lanes::LaneOf(std::string_view key) const { return static_cast<int>(Hash(key) % lanes_.size()); }

void Lanes::Submit(std::string key, Work work) {
  Lane* lane = lanes_[LaneOf(key)].get();
  bool wake;
  {
    base::MutexLock l(&mu_);
    if (stopping_) return;
    lane->queue.push_back(Item{std::move(key), std::move(work)});
    ++pending_;
    // One wake-up for a sleeping lane, however much comes before it runs.
    wake = lane->sleeping;
    lane->sleeping = false;
  }
  if (wake) lane->cv.Signal();
}

size_t Lanes::Pending() const {
  base::MutexLock l(&mu_);
  return pending_;
}

bool Lanes::Held() const {
  base::MutexLock l(&mu_);
  return hold_.has_value();
}

void Lanes::SetHoldCheck(std::function<bool()> back, std::chrono::milliseconds every) {
  base::MutexLock l(&mu_);
  hold_check_ = std::move(back);
  hold_check_every_ = every;
}

void Lanes::ReleaseHoldLocked() {
  hold_.reset();
  const auto now = Clock::now();
  for (auto& lane : lanes_) {
    for (auto& [key, parked] : lane->parked) {
      if (!parked.held) continue;
      parked.held = false;
      parked.due = now;
    }
    if (lane->sleeping) {
      lane->sleeping = false;
      lane->cv.Signal();
    }
  }
}

void Lanes::DropLocked(std::deque<Item>* items, int32_t partition, size_t* dropped) {
  const auto end = std::remove_if(items->begin(), items->end(),
                                  [partition](const Item& it) { return it.work.partition == partition; });
  *dropped += static_cast<size_t>(items->end() - end);
  items->erase(end, items->end());
}

void Lanes::DropPartitionLocked(int32_t partition) {
  size_t dropped = 0;
  for (auto& lane : lanes_) {
    DropLocked(&lane->queue, partition, &dropped);
    for (auto it = lane->parked.begin(); it != lane->parked.end();) {
      DropLocked(&it->second.items, partition, &dropped);
      it = it->second.items.empty() ? lane->parked.erase(it) : std::next(it);
    }
  }
  pending_ -= dropped;
  // The probe went with its partition: the lanes go on, and the next unit
  // that finds the database gone becomes the probe.
  if (hold_ && !hold_->running && !hold_->lane->parked.contains(hold_->key)) ReleaseHoldLocked();
}

void Lanes::DropPartition(int32_t partition) {
  base::MutexLock l(&mu_);
  DropPartitionLocked(partition);
  idle_cv_.Wait(&mu_, [&]() REQUIRES(mu_) {
    return std::none_of(lanes_.begin(), lanes_.end(),
                        [partition](const auto& lane) { return lane->running_partition == partition; });
  });
  // Work that was running may have asked for a retry and been parked.
  DropPartitionLocked(partition);
}

void Lanes::Stop() {
  RequestStop();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable() && lane->thread.get_id() != std::this_thread::get_id()) lane->thread.join();
  }
}

bool Lanes::TakeLocked(Lane* lane, Item* out, bool* from_parked, Clock::time_point now) {
  if (hold_) {
    // Held: only the probe runs, at its step.
    if (hold_->lane != lane || hold_->running) return false;
    auto probe = lane->parked.find(hold_->key);
    if (probe == lane->parked.end() || probe->second.due > now) return false;
    *out = std::move(probe->second.items.front());
    probe->second.items.pop_front();
    *from_parked = true;
    hold_->running = true;
    return true;
  }
  // A parked key whose back-off is over goes first: it holds its own later
  // work, and nothing else waits for it.
  for (auto& [key, parked] : lane->parked) {
    if (parked.due <= now) {
      *out = std::move(parked.items.front());
      parked.items.pop_front();
      *from_parked = true;
      return true;
    }
  }
  while (!lane->queue.empty()) {
    Item item = std::move(lane->queue.front());
    lane->queue.pop_front();
    auto parked = lane->parked.find(item.key);
    if (parked != lane->parked.end()) {
      // Its key waits out a back-off: it follows the key's earlier work.
      parked->second.items.push_back(std::move(item));
      continue;
    }
    *out = std::move(item);
    *from_parked = false;
    return true;
  }
  return false;
}

void Lanes::Run(Lane* lane) {
  base::MutexLock l(&mu_);
  for (;;) {
    if (stopping_) break;
    Item item;
    bool from_parked = false;
    const auto now = Clock::now();
    if (!TakeLocked(lane, &item, &from_parked, now)) {
      SleepLocked(lane, now);
      continue;
    }
    lane->running_partition = item.work.partition;
    l.Unlock();

    Verdict v = RunOnce(item.work.run);
    const bool done = v.retry_after.count() == 0;
    const bool stopping = stopping_.load(std::memory_order_acquire);
    // Once the stop is asked for, a unit that did not succeed stays
    // unfinished: it may have failed because of the stop (a statement cut
    // short), and finishing it unmarked would let a later finished message
    // of its partition carry the commit past it.
    if (done && (v.commit || !stopping)) item.work.finish(v.commit);
    // A unit that is done is released here, outside the lock: its
    // message and per-event state go back to the client and the heap.
    if (done) item.work = Work{};

    l.Lock();
    SettleLocked(lane, std::move(item), v);
  }
  ClearLocked(lane);
}

void Lanes::SleepLocked(Lane* lane, Clock::time_point now) {
  auto next = Clock::time_point::max();
  bool check = false;
  if (!hold_) {
    for (const auto& [key, parked] : lane->parked) next = std::min(next, parked.due);
  } else if (hold_->lane == lane && !hold_->running) {
    // The probe's step; the other lanes sleep until the hold ends.
    auto probe = lane->parked.find(hold_->key);
    if (probe != lane->parked.end()) next = probe->second.due;
    if (hold_check_ && next != Clock::time_point::max() && next > now + hold_check_every_) {
      next = now + hold_check_every_;
      check = true;
    }
  }
  lane->sleeping = true;
  if (next == Clock::time_point::max()) {
    lane->cv.Wait(&mu_);
  } else {
    lane->cv.WaitUntil(&mu_, next);
  }
  lane->sleeping = false;
  if (check && !stopping_ && hold_ && hold_->lane == lane && !hold_->running) {
    const std::function<bool()> back = hold_check_;
    mu_.Unlock();
    const bool is_back = back();
    mu_.Lock();
    // The hold may have ended, or the probe gone, meanwhile.
    if (is_back && hold_ && hold_->lane == lane && !hold_->running) {
      auto probe = lane->parked.find(hold_->key);
      if (probe != lane->parked.end()) probe->second.due = Clock::now();
    }
  }
}

void Lanes::SettleLocked(Lane* lane, Item item, const Verdict& v) {
  const bool done = v.retry_after.count() == 0;
  lane->running_partition = -1;
  const bool probe = hold_ && hold_->lane == lane && hold_->running && hold_->key == item.key;
  if (probe) hold_->running = false;
  const bool holds = !done && v.hold_all;
  if (!hold_ && holds) hold_ = Hold{lane, item.key, false};
  auto parked = lane->parked.find(item.key);
  if (done) {
    --pending_;
    // The key's next parked unit may run at once.
    if (parked != lane->parked.end()) {
      if (parked->second.items.empty()) {
        lane->parked.erase(parked);
      } else {
        parked->second.due = Clock::now();
      }
    }
  } else if (parked != lane->parked.end()) {
    // Run again after the back-off, still ahead of the key's later work
    // (unless its partition was dropped meanwhile).
    parked->second.items.push_front(std::move(item));
    parked->second.due = Clock::now() + v.retry_after;
    parked->second.held = holds;
  } else {
    Parked p;
    p.due = Clock::now() + v.retry_after;
    p.held = holds;
    const std::string key = item.key;
    p.items.push_back(std::move(item));
    lane->parked.emplace(key, std::move(p));
  }
  // The probe went through, or met something other than the outage: the
  // database answers again.
  if (probe && !holds) ReleaseHoldLocked();
  idle_cv_.SignalAll();
}

void Lanes::ClearLocked(Lane* lane) {
  // Stopping: what is queued or parked was not started and stays unfinished.
  size_t dropped = lane->queue.size();
  for (const auto& [key, parked] : lane->parked) dropped += parked.items.size();
  lane->queue.clear();
  lane->parked.clear();
  pending_ -= dropped;
  if (hold_ && hold_->lane == lane) hold_.reset();
  idle_cv_.SignalAll();
}

}  // namespace kafka
