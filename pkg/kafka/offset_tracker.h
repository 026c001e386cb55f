// Which messages of each partition were handed over and are not finished
// yet, and from that the offset that may be committed per partition: the
// position after the highest marked message below which every begun message
// is finished. A message finished unmarked is passed over once a later one
// of its partition is marked; the lowest unfinished message holds back the
// position of its partition however many later ones are finished; the
// finished ones waiting behind it, and the bytes of the unfinished ones, are
// counted so that the polling thread can pause such a partition.
//
// Thread-safe: Begin, BeginAndFinish, Forget and TakeAdvanced are called by
// the thread that polls (offsets ascending per partition), Finish from any
// thread, the readers from any thread. The on_finished callback runs on the
// finishing thread, outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/sync.h"

namespace kafka {

class OffsetTracker {
 public:
  // Names one begun message. A ticket of a partition forgotten since it was
  // issued finishes nothing.
  struct Ticket {
    int32_t partition = -1;
    int64_t offset = -1;
    uint64_t generation = 0;
  };

  // What a Finish that found its message tells `on_finished`: the partition
  // and the unfinished messages just after it, of that partition and of all.
  struct Finished {
    int32_t partition = -1;
    size_t unfinished_in_partition = 0;
    size_t unfinished = 0;
  };

  // What one partition holds: its unfinished messages, its entries (see
  // Kept) and the bytes of its unfinished messages.
  struct Load {
    size_t unfinished = 0;
    size_t kept = 0;
    size_t unfinished_bytes = 0;
  };

  // `on_finished` (may be empty) is told after every Finish that found its
  // message, for example to wake the polling thread when a count fell to
  // where it waits for.
  explicit OffsetTracker(std::function<void(const Finished&)> on_finished = {})
      : on_finished_(std::move(on_finished)) {}
  OffsetTracker(const OffsetTracker&) = delete;
  OffsetTracker& operator=(const OffsetTracker&) = delete;

  // Records that the message at `offset` of `partition`, of `bytes` bytes,
  // was handed over. Beginning a message that is begun and not finished (the
  // same message handed over again after a back-off) keeps the one entry and
  // returns its ticket; beginning one that is finished begins it anew.
  Ticket Begin(int32_t partition, int64_t offset, size_t bytes = 0);

  // Finishes the ticket's message: `marked` means its offset may be
  // committed. False when the message is not begun (already finished, or its
  // partition forgotten since).
  bool Finish(const Ticket& ticket, bool marked);

  // Begin and Finish of one message at once, for a message handled and
  // finished in the polling thread's own call; returns what its partition
  // holds after it. Takes no lock while the partition keeps no entry.
  Load BeginAndFinish(int32_t partition, int64_t offset, size_t bytes, bool marked);

  // The offset to commit for `partition` (the next message to read), or
  // nothing when no marked message has been passed yet.
  std::optional<int64_t> Position(int32_t partition) const;

  // The partitions whose position moved since the last call, with the new
  // position; for a polling thread that stores positions as they move. The
  // second form fills `out` (emptied first) and, when nothing moved since
  // the last call, returns without taking the lock.
  std::vector<std::pair<int32_t, int64_t>> TakeAdvanced();
  void TakeAdvanced(std::vector<std::pair<int32_t, int64_t>>* out);

  // What `partition` holds now, read together: Unfinished, Kept and
  // UnfinishedBytes of it.
  Load LoadOf(int32_t partition) const;

  // Begun and not finished messages: of one partition, and of all.
  size_t Unfinished(int32_t partition) const;
  size_t Unfinished() const;
  // The bytes of the begun and not finished messages: of one partition, and
  // of all.
  size_t UnfinishedBytes(int32_t partition) const;
  size_t UnfinishedBytes() const;
  // The entries kept for `partition`: its unfinished messages and the
  // finished ones that wait behind the lowest unfinished one.
  size_t Kept(int32_t partition) const;

  // Records that the ticket's message handed its finish on (a Confirm
  // whose log-service entry is in flight); false when it is not begun.
  bool MarkDeferred(const Ticket& ticket);
  // Unfinished messages of `partition` whose finish was handed on.
  size_t Deferred(int32_t partition) const;
  // Waits until no message of `partitions` waits for a finish handed on, or
  // until `deadline`; true when none waits.
  bool WaitDeferred(const std::vector<int32_t>& partitions, std::chrono::steady_clock::time_point deadline);

  // Drops everything known of `partition` (it was revoked): its unfinished
  // tickets finish nothing any more, and its position is forgotten.
  void Forget(int32_t partition);

 private:
  struct Entry {
    bool finished = false;
    bool marked = false;
    bool deferred = false;
    size_t bytes = 0;
  };
  static constexpr int64_t kNoPosition = std::numeric_limits<int64_t>::min();
  // Written under mu_, but for the atomics, which BeginAndFinish also writes
  // without it while `kept` is 0: then no entry exists that another thread
  // could finish, so the polling thread alone touches the partition.
  struct Partition {
    uint64_t generation = 0;
    std::map<int64_t, Entry> begun;  // by offset; finished ones wait at the front until passed
    std::atomic<size_t> kept{0};     // begun.size(), stored (release) after every change of it
    std::atomic<int64_t> position{kNoPosition};
    std::atomic<bool> advanced{false};  // position moved since the last TakeAdvanced
    size_t unfinished = 0;
    size_t unfinished_bytes = 0;
    size_t deferred = 0;  // unfinished entries whose finish was handed on
  };
  // Begin's and Finish's work under the lock: the entry begun, and what the
  // finish tells on_finished_.
  std::map<int64_t, Entry>::iterator BeginLocked(int32_t partition, int64_t offset, size_t bytes, Partition** part)
      REQUIRES(mu_);
  Finished FinishLocked(int32_t partition, Partition& p, std::map<int64_t, Entry>::iterator e, bool marked)
      REQUIRES(mu_);
  // Passes the finished messages at the front, moving the position past
  // each marked one.
  void Advance(Partition& p) REQUIRES(mu_);
  void MovePosition(Partition& p, int64_t position);
  // The polling thread's own index of parts_ (it alone adds and drops
  // partitions), so that BeginAndFinish finds its partition without the lock.
  Partition* Own(int32_t partition) const;

  const std::function<void(const Finished&)> on_finished_;
  mutable base::Mutex mu_;
  base::CondVar deferred_cv_;  // a deferred entry finished or was forgotten
  std::map<int32_t, Partition> parts_ GUARDED_BY(mu_);
  // Changed under mu_ by the polling thread, read by it without mu_.
  std::vector<std::pair<int32_t, Partition*>> own_;
  mutable size_t own_last_ = 0;  // where Own found the last one
  uint64_t next_generation_ GUARDED_BY(mu_) = 1;
  std::atomic<size_t> unfinished_{0};        // written under mu_, read without it
  std::atomic<size_t> unfinished_bytes_{0};  // written under mu_, read without it
  // Set (under mu_) when a position moves, cleared by TakeAdvanced.
  std::atomic<bool> any_advanced_{false};
};

}  // namespace kafka
