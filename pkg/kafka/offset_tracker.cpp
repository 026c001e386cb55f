/*
 * Works out how far each partition may be committed while its messages finish in any order.
 * Beginning a message puts an entry into a map ordered by offset; finishing flags it, and Advance
 * then removes finished entries from the front, moving the position past the marked ones.
 * TakeAdvanced hands the moved positions to the polling thread. The maps and per-partition counts
 * are guarded by one mutex, while atomics let the polling thread skip it when a partition keeps no
 * entry. A generation per partition keeps tickets from before a Forget from touching what was
 * begun after it.
 */
#include "pkg/kafka/offset_tracker.h"

namespace kafka {

std::map<int64_t, OffsetTracker::Entry>::iterator OffsetTracker::BeginLocked(int32_t partition, int64_t offset,
                                                                             size_t bytes, Partition** part) {
  auto [it, fresh] = parts_.try_emplace(partition);
  Partition& p = it->second;
  if (fresh) {
    p.generation = next_generation_++;
    // The pointer stays valid because std::map never moves its nodes; Forget removes it before
    // erasing the node.
    own_.emplace_back(partition, &p);
  }
  *part = &p;
  auto [e, inserted] = p.begun.try_emplace(offset);
  // The old finish already took this entry out of the counts, so it is added again below as if
  // new. Resetting it also clears the deferred flag, without which MarkDeferred would not count it
  // again. An entry still unfinished is left alone, with the bytes of its first Begin.
  if (!inserted && e->second.finished) {
    // Finished but not yet passed (something lower is unfinished): the
    // message is handed over once more, so it counts as unfinished again.
    e->second = Entry{};
    inserted = true;
  }
  if (inserted) {
    e->second.bytes = bytes;
    ++p.unfinished;
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    p.unfinished_bytes += bytes;
    unfinished_bytes_ += bytes;
  }
  p.kept.store(p.begun.size(), std::memory_order_release);
  return e;
}

OffsetTracker::Ticket OffsetTracker::Begin(int32_t partition, int64_t offset, size_t bytes) {
  base::MutexLock l(&mu_);
  Partition* p = nullptr;
  BeginLocked(partition, offset, bytes, &p);
  return Ticket{partition, offset, p->generation};
}

OffsetTracker::Finished OffsetTracker::FinishLocked(int32_t partition, Partition& p,
                                                    std::map<int64_t, Entry>::iterator e, bool marked) {
  e->second.finished = true;
  e->second.marked = marked;
  // WaitDeferred only asks whether the count is zero, so waiters are woken at that point and not
  // at each decrement.
  if (e->second.deferred && --p.deferred == 0) deferred_cv_.SignalAll();
  --p.unfinished;
  const size_t unfinished = unfinished_.fetch_sub(1, std::memory_order_relaxed) - 1;
  p.unfinished_bytes -= e->second.bytes;
  unfinished_bytes_ -= e->second.bytes;
  // Must come last: it may erase the entry that e points to, whose bytes are read above.
  Advance(p);
  return Finished{partition, p.unfinished, unfinished};
}

bool OffsetTracker::Finish(const Ticket& ticket, bool marked) {
  Finished told;
  {
    base::MutexLock l(&mu_);
    auto it = parts_.find(ticket.partition);
    // Example: a partition begun with generation 1, forgotten and begun again gets a higher one,
    // so an old ticket for the same offset is turned away here.
    if (it == parts_.end() || it->second.generation != ticket.generation) return false;
    Partition& p = it->second;
    auto e = p.begun.find(ticket.offset);
    if (e == p.begun.end() || e->second.finished) return false;
    told = FinishLocked(ticket.partition, p, e, marked);
  }
  // Called after the lock is released, so the callback may use the tracker's locking methods; the
  // counts in told can be outdated by then.
  if (on_finished_) on_finished_(told);
  return true;
}

OffsetTracker::Partition* OffsetTracker::Own(int32_t partition) const {
  // The bounds check matters because Forget can shrink own_ and leave own_last_ past its end.
  if (own_last_ < own_.size() && own_[own_last_].first == partition) return own_[own_last_].second;
  for (size_t i = 0; i < own_.size(); ++i) {
    if (own_[i].first == partition) {
      own_last_ = i;
      return own_[i].second;
    }
  }
  return nullptr;
}

OffsetTracker::Load OffsetTracker::BeginAndFinish(int32_t partition, int64_t offset, size_t bytes, bool marked) {
  Partition* own = Own(partition);
  // The acquire pairs with the release store in Advance: reading 0 also shows the position that
  // the last finishing thread wrote, before this thread writes it without the lock.
  if (own != nullptr && own->kept.load(std::memory_order_acquire) == 0) {
    // Nothing begun and unfinished: the message would be begun, finished
    // and passed at once, and no other thread holds a ticket that could
    // finish anything of the partition meanwhile.
    if (marked) MovePosition(*own, offset + 1);
    if (on_finished_) on_finished_(Finished{partition, 0, unfinished_.load(std::memory_order_relaxed)});
    return Load{};
  }
  // A partition's first message comes this way too, as BeginLocked has yet to create its Partition
  // and own_ entry.
  Finished told;
  Load load;
  {
    base::MutexLock l(&mu_);
    Partition* p = nullptr;
    auto e = BeginLocked(partition, offset, bytes, &p);
    told = FinishLocked(partition, *p, e, marked);
    load = Load{p->unfinished, p->begun.size(), p->unfinished_bytes};
  }
  if (on_finished_) on_finished_(told);
  return load;
}

bool OffsetTracker::MarkDeferred(const Ticket& ticket) {
  base::MutexLock l(&mu_);
  auto it = parts_.find(ticket.partition);
  if (it == parts_.end() || it->second.generation != ticket.generation) return false;
  auto e = it->second.begun.find(ticket.offset);
  if (e == it->second.begun.end() || e->second.finished) return false;
  // The flag keeps a second call for the same message from raising the count, which its finish
  // lowers only once.
  if (!e->second.deferred) {
    e->second.deferred = true;
    ++it->second.deferred;
  }
  return true;
}

size_t OffsetTracker::Deferred(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  return it == parts_.end() ? 0 : it->second.deferred;
}

bool OffsetTracker::WaitDeferred(const std::vector<int32_t>& partitions,
                                 std::chrono::steady_clock::time_point deadline) {
  base::MutexLock l(&mu_);
  return deferred_cv_.WaitUntil(&mu_, deadline, [&]() REQUIRES(mu_) {
    for (int32_t partition : partitions) {
      auto it = parts_.find(partition);
      // A partition that is unknown or was forgotten holds nothing up.
      if (it != parts_.end() && it->second.deferred > 0) return false;
    }
    return true;
  });
}

void OffsetTracker::Advance(Partition& p) {
  // Example: 5, 6 and 7 are begun; 6 finishes marked and 7 unmarked, but 5 blocks both. Once 5
  // finishes marked, the position goes to 6, then 7, and the entry of 7 is dropped without moving
  // it. Marking 8 later gives 9, which covers 7 as well.
  while (!p.begun.empty() && p.begun.begin()->second.finished) {
    auto front = p.begun.begin();
    if (front->second.marked) MovePosition(p, front->first + 1);
    p.begun.erase(front);
  }
  // Stored after the position moves, since a 0 here allows the polling thread to write the
  // position without the lock.
  p.kept.store(p.begun.size(), std::memory_order_release);
}

// Never backwards: a message handed over again below the position (the
// client reset the partition's position) does not move it back.
void OffsetTracker::MovePosition(Partition& p, int64_t position) {
  // An equal position returns as well, so nothing is reported twice; kNoPosition is the lowest
  // value, so the first real position passes.
  if (p.position.load(std::memory_order_relaxed) >= position) return;
  p.position.store(position, std::memory_order_release);
  p.advanced.store(true, std::memory_order_relaxed);
  any_advanced_.store(true, std::memory_order_release);
}

std::optional<int64_t> OffsetTracker::Position(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  if (it == parts_.end()) return std::nullopt;
  const int64_t position = it->second.position.load(std::memory_order_acquire);
  if (position == kNoPosition) return std::nullopt;
  return position;
}

std::vector<std::pair<int32_t, int64_t>> OffsetTracker::TakeAdvanced() {
  std::vector<std::pair<int32_t, int64_t>> out;
  TakeAdvanced(&out);
  return out;
}

void OffsetTracker::TakeAdvanced(std::vector<std::pair<int32_t, int64_t>>* out) {
  out->clear();
  // A move made on another thread just now may be missed here; the flag
  // stays set and the next call takes it.
  if (!any_advanced_.load(std::memory_order_acquire)) return;
  base::MutexLock l(&mu_);
  // Cleared before the scan and under the lock: a finish on another thread needs that lock, so its
  // move is either seen below or sets the flag again afterwards.
  any_advanced_.store(false, std::memory_order_relaxed);
  for (auto& [id, p] : parts_) {
    if (!p.advanced.exchange(false, std::memory_order_relaxed)) continue;
    // Several moves since the last call come out as one pair with the newest position.
    out->emplace_back(id, p.position.load(std::memory_order_relaxed));
  }
}

OffsetTracker::Load OffsetTracker::LoadOf(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  if (it == parts_.end()) return {};
  return Load{it->second.unfinished, it->second.begun.size(), it->second.unfinished_bytes};
}

size_t OffsetTracker::Unfinished(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  return it == parts_.end() ? 0 : it->second.unfinished;
}

// Read without the lock, so it may not agree with a per-partition count taken just before.
size_t OffsetTracker::Unfinished() const { return unfinished_.load(std::memory_order_relaxed); }

size_t OffsetTracker::UnfinishedBytes(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  return it == parts_.end() ? 0 : it->second.unfinished_bytes;
}

size_t OffsetTracker::UnfinishedBytes() const { return unfinished_bytes_.load(std::memory_order_relaxed); }

size_t OffsetTracker::Kept(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  return it == parts_.end() ? 0 : it->second.begun.size();
}

void OffsetTracker::Forget(int32_t partition) {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  if (it == parts_.end()) return;
  // The tickets still out will be refused from now on, so their share of the totals has to be
  // taken off here.
  unfinished_ -= it->second.unfinished;
  unfinished_bytes_ -= it->second.unfinished_bytes;
  std::erase_if(own_, [&](const auto& o) { return o.second == &it->second; });
  parts_.erase(it);
  // A WaitDeferred on this partition has nothing left to wait for and must check again.
  deferred_cv_.SignalAll();
}

}  // namespace kafka
