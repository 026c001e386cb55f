// The deferred statement queue.
#include <thread>

#include "lib/db/db.h"

namespace db {

void QueueList::Push(std::shared_ptr<QueueItem> item) {
  {
    base::MutexLock l(&mu_);
    list_.push_back(std::move(item));
  }
  cv_.Signal();
}

std::shared_ptr<QueueItem> QueueList::Pop() {
  base::MutexLock l(&mu_);
  cv_.Wait(&mu_, [this]() REQUIRES(mu_) { return quit_ || !list_.empty(); });
  // Quitting wins over waiting items: with three still queued when Stop runs, the next Pop returns
  // null and those three are never executed.
  if (quit_) {
    quited_ = true;
    return nullptr;
  }
  auto item = std::move(list_.front());
  list_.pop_front();
  return item;
}

void QueueList::Start() {
  // A null item in the list would end this loop too, with quited_ still false.
  while (auto item = Pop()) {
    (void)item->DB.ExecP(item->Query, item->Params);  // results and errors are dropped
  }
}

void QueueList::Stop() {
  {
    base::MutexLock l(&mu_);
    quit_ = true;
  }
  cv_.SignalAll();
}

bool QueueList::quited() const {
  base::MutexLock l(&mu_);
  return quited_;
}

size_t QueueList::size() const {
  base::MutexLock l(&mu_);
  return list_.size();
}

namespace {

struct SharedQueueHolder {
  QueueList queue;
  // Declared after queue, so the list and its lock exist before the thread starts using them.
  std::jthread worker{[this] { queue.Start(); }};
  ~SharedQueueHolder() {
    // Must come before the join, which would otherwise wait forever on a worker blocked in Pop.
    queue.Stop();
    worker.join();
  }
};

}  // namespace

QueueList& SharedQueue() {
  static SharedQueueHolder holder;
  return holder.queue;
}

}  // namespace db
