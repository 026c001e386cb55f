// Parallel lanes for the consumer loop: N worker threads, each handling the
// work handed to it strictly in order. Work is routed by a key (the room a
// message belongs to), hash(key) % N, so the work of one key keeps its order
// while work of different keys runs in parallel.
//
// A unit of work may ask to be run again after a back-off (its step failed
// in a way a retry can mend). The lane then parks the work's key: that
// key's later work waits behind it, and the lane goes on with work of other
// keys meanwhile. When the back-off is over the parked work is run again.
//
// A retry whose verdict says hold_all (the database gone: every unit
// would fail alike) holds every lane behind one shared back-off, like a
// circuit breaker: no lane starts other work, and the unit that asked, the
// probe, alone runs again at each step of its back-off. When it goes
// through (or fails otherwise) the hold ends and every unit parked by a
// hold_all verdict runs again at once. The first such unit becomes the
// probe; others that were running at the time park behind the hold. A
// probe whose partition is dropped ends the hold.
//
// Every unit ends exactly once in one of two ways: run to a verdict without
// a retry (`finish(commit)` is called on the lane's thread), or dropped
// without running to the end (stop, or its partition given up; also a unit
// that did not succeed once the stop was asked for). A dropped unit's
// finish is never called, so its message stays unfinished and is delivered
// again.
//
// Thread safety: Submit, DropPartition and Stop are called by one thread
// (the consumer loop), RequestStop from any; the work itself runs on the
// lanes' threads. One lock guards the queues; work and finish run without
// it. Each lane sleeps on a condition of its own and is woken only when
// work comes to it while it sleeps, so a lane that has work queued runs it
// without a wake-up per unit and the others are left alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kafka/verdict.h"
#include "platform/base/sync.h"

namespace kafka {

class Lanes {
 public:
  // One unit of work: the message's partition (for DropPartition), the step
  // that handles it once and says what became of it, and the finish that
  // records a verdict without a retry.
  struct Work {
    int32_t partition = -1;
    std::function<Verdict()> run;
    std::function<void(bool commit)> finish;
  };

  using Clock = std::chrono::steady_clock;

  // Starts `lanes` threads (at least one).
  explicit Lanes(int lanes);
  // Stops (see Stop) and joins the threads.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  int size() const { return static_cast<int>(lanes_.size()); }

  // The lane that work of `key` goes to.
  int LaneOf(std::string_view key) const;

  // Queues `work` on the lane of `key`. Ignored once stopped.
  void Submit(std::string key, Work work);

  // The partition was given up: its queued work and its work parked for a
  // back-off are dropped, and this returns once no work of it is running
  // any more (work already running is finished first).
  void DropPartition(int32_t partition);

  // From now on no lane starts another unit; returns at once. Callable
  // from any thread (a stop callback).
  void RequestStop();

  // RequestStop, then each lane finishes the work in hand; everything
  // queued or parked is dropped. Returns once every lane has ended.
  // Idempotent.
  void Stop();

  // Units queued, parked or running, in all.
  size_t Pending() const;

  // Whether the lanes are held behind a probe now.
  bool Held() const;

  // While the lanes are held, `back` is asked every `every` on the probe's
  // lane (without the lock) whether what the probe waits for is back (a
  // cheap check: the database's port accepts a connection); true runs the
  // probe at once instead of at the end of its back-off. Call before the
  // first Submit.
  void SetHoldCheck(std::function<bool()> back, std::chrono::milliseconds every);

 private:
  struct Item {
    std::string key;
    Work work;
  };
  // A key whose work waits out a back-off: its work in order, the first of
  // them to be run again at `due`.
  struct Parked {
    std::deque<Item> items;
    Clock::time_point due;
    // Parked by a hold_all verdict: due at once when the hold ends.
    bool held = false;
  };
  struct Lane {
    std::deque<Item> queue;
    std::map<std::string, Parked> parked;
    int32_t running_partition = -1;  // of the work in hand; -1 when idle
    // The lane sleeps on `cv` and no one has woken it yet (guarded by mu_).
    bool sleeping = false;
    base::CondVar cv;  // the lane waits here for work or a due back-off
    std::thread thread;
  };

  // The shared hold: its probe is the work parked under `key` in `lane`
  // (or running there).
  struct Hold {
    Lane* lane = nullptr;
    std::string key;
    bool running = false;
  };

  void Run(Lane* lane) EXCLUDES(mu_);
  // Ends the hold: held parked work is due now, sleeping lanes are woken.
  void ReleaseHoldLocked() REQUIRES(mu_);
  void DropPartitionLocked(int32_t partition) REQUIRES(mu_);
  // The next item the lane may run now, moved out; false when none.
  bool TakeLocked(Lane* lane, Item* out, bool* from_parked, Clock::time_point now) REQUIRES(mu_);
  // Sleeps until the lane's parked work may be due (or it is woken); the
  // lane holding the probe asks the hold's check between its steps.
  void SleepLocked(Lane* lane, Clock::time_point now) REQUIRES(mu_);
  // Books a unit's verdict: a finished one frees its key's next parked unit,
  // one to retry is parked ahead of its key's later work (and may start or
  // end the shared hold).
  void SettleLocked(Lane* lane, Item item, const Verdict& v) REQUIRES(mu_);
  // At the stop: the lane's queued and parked work stays unfinished.
  void ClearLocked(Lane* lane) REQUIRES(mu_);
  static void DropLocked(std::deque<Item>* items, int32_t partition, size_t* dropped);

  mutable base::Mutex mu_;
  base::CondVar idle_cv_;  // DropPartition and Stop wait here
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Lane's queue, parked, running_partition and sleeping are guarded by mu_ too.
  size_t pending_ GUARDED_BY(mu_) = 0;
  // Set under mu_ (so a lane going to sleep sees it), read also without it.
  std::atomic<bool> stopping_{false};
  std::optional<Hold> hold_ GUARDED_BY(mu_);
  std::function<bool()> hold_check_ GUARDED_BY(mu_);
  std::chrono::milliseconds hold_check_every_ GUARDED_BY(mu_){0};
};

}  // namespace kafka
