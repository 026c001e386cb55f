#include "pkg/kafka/offset_tracker.h"

namespace kafka {

OffsetTracker::Ticket OffsetTracker::Begin(int32_t partition, int64_t offset, size_t bytes) {
  base::MutexLock l(&mu_);
  auto [it, fresh] = parts_.try_emplace(partition);
  Partition& p = it->second;
  if (fresh) p.generation = next_generation_++;
  auto [e, inserted] = p.begun.try_emplace(offset);
  if (!inserted && e->second.finished) {
    // Finished but not yet passed (something lower is unfinished): the
    // message is handed over once more, so it counts as unfinished again.
    e->second = Entry{};
    inserted = true;
  }
  if (inserted) {
    e->second.bytes = bytes;
    ++p.unfinished;
    ++unfinished_;
    p.unfinished_bytes += bytes;
    unfinished_bytes_ += bytes;
  }
  return Ticket{partition, offset, p.generation};
}

bool OffsetTracker::Finish(const Ticket& ticket, bool marked) {
  Finished told;
  {
    base::MutexLock l(&mu_);
    auto it = parts_.find(ticket.partition);
    if (it == parts_.end() || it->second.generation != ticket.generation) return false;
    Partition& p = it->second;
    auto e = p.begun.find(ticket.offset);
    if (e == p.begun.end() || e->second.finished) return false;
    e->second.finished = true;
    e->second.marked = marked;
    if (e->second.deferred && --p.deferred == 0) deferred_cv_.SignalAll();
    --p.unfinished;
    --unfinished_;
    p.unfinished_bytes -= e->second.bytes;
    unfinished_bytes_ -= e->second.bytes;
    Advance(p);
    told = Finished{ticket.partition, p.unfinished, unfinished_};
  }
  if (on_finished_) on_finished_(told);
  return true;
}

bool OffsetTracker::MarkDeferred(const Ticket& ticket) {
  base::MutexLock l(&mu_);
  auto it = parts_.find(ticket.partition);
  if (it == parts_.end() || it->second.generation != ticket.generation) return false;
  auto e = it->second.begun.find(ticket.offset);
  if (e == it->second.begun.end() || e->second.finished) return false;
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
      if (it != parts_.end() && it->second.deferred > 0) return false;
    }
    return true;
  });
}

void OffsetTracker::Advance(Partition& p) {
  while (!p.begun.empty() && p.begun.begin()->second.finished) {
    auto front = p.begun.begin();
    if (front->second.marked && (!p.position || *p.position < front->first + 1)) {
      p.position = front->first + 1;
      p.advanced = true;
      any_advanced_.store(true, std::memory_order_relaxed);
    }
    p.begun.erase(front);
  }
}

std::optional<int64_t> OffsetTracker::Position(int32_t partition) const {
  base::MutexLock l(&mu_);
  auto it = parts_.find(partition);
  if (it == parts_.end()) return std::nullopt;
  return it->second.position;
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
  any_advanced_.store(false, std::memory_order_relaxed);
  for (auto& [id, p] : parts_) {
    if (!p.advanced) continue;
    p.advanced = false;
    out->emplace_back(id, *p.position);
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

size_t OffsetTracker::Unfinished() const {
  base::MutexLock l(&mu_);
  return unfinished_;
}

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
  unfinished_ -= it->second.unfinished;
  unfinished_bytes_ -= it->second.unfinished_bytes;
  parts_.erase(it);
  deferred_cv_.SignalAll();
}

}  // namespace kafka
