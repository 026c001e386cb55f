// Concurrency helpers the service is built from: mutexes and a condition
// variable that clang's thread-safety analysis knows, a wait group (a counter
// that can be waited on until it reaches zero) and stop scopes, stop sources
// derived from a parent so that cancelling the parent cancels every child.
// All types are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "platform/base/thread_annotations.h"

namespace base {

// A mutex with the analysis' annotations. lock()/unlock() also make it a
// standard Lockable (std::scoped_lock); prefer MutexLock, which is checked.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (checked by nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer mutex with the analysis' annotations.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its lifetime, except
// between an Unlock() and the next Lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu->Lock(); }
  explicit MutexLock(SharedMutex* mu) ACQUIRE(mu) : shared_(mu) { mu->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
    if (shared_ != nullptr) shared_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    if (mu_ != nullptr) mu_->Lock();
    if (shared_ != nullptr) shared_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_ = nullptr;
  SharedMutex* const shared_ = nullptr;
  bool held_ = true;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu->ReaderLock(); }
  ~ReaderLock() RELEASE() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable whose waits take the Mutex the caller holds. A
// predicate that reads guarded members says so: [this]() REQUIRES(mu_) {...}
// (the analysis cannot tie it to the Mutex* given, so Wait does not check it).
class CondVar {
 public:
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Until signalled or `t` came (or woken spuriously): the caller checks.
  template <class Clock, class Duration>
  void WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait_until(l, t);
    l.release();
  }
  template <class Pred>
  void Wait(Mutex* mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l, std::move(pred));
    l.release();
  }
  // False when `t` came and `pred` still does not hold.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> t, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    bool ok = cv_.wait_until(l, t, std::move(pred));
    l.release();
    return ok;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> d, Pred pred) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }
  // Like Wait, ended early (false) also when `token` is stopped.
  template <class Pred>
  bool Wait(Mutex* mu, std::stop_token token, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    any_waiters_.fetch_add(1, std::memory_order_relaxed);
    bool ok = any_.wait(l, std::move(token), std::move(pred));
    any_waiters_.fetch_sub(1, std::memory_order_relaxed);
    l.release();
    return ok;
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex* mu, std::stop_token token, std::chrono::time_point<Clock, Duration> t, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    any_waiters_.fetch_add(1, std::memory_order_relaxed);
    bool ok = any_.wait_until(l, std::move(token), t, std::move(pred));
    any_waiters_.fetch_sub(1, std::memory_order_relaxed);
    l.release();
    return ok;
  }
  // A signal after a change made under the Mutex reaches every wait that
  // saw the state before it.
  void Signal() {
    cv_.notify_one();
    if (any_waiters_.load(std::memory_order_relaxed) > 0) any_.notify_one();
  }
  void SignalAll() {
    cv_.notify_all();
    if (any_waiters_.load(std::memory_order_relaxed) > 0) any_.notify_all();
  }

 private:
  std::condition_variable cv_;
  // The waits that a stop token also ends, and how many wait there (counted
  // under the Mutex, so a signaller that changed the state under it sees them).
  std::condition_variable_any any_;
  std::atomic<int> any_waiters_{0};
};

class WaitGroup {
 public:
  void Add(int delta) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.SignalAll();
    }
  }
  void Done() EXCLUDES(mu_) { Add(-1); }
  int Count() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return count_;
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    cv_.Wait(&mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
  }
  // False when the count did not reach zero within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return cv_.WaitFor(&mu_, d, [this]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A stop source, optionally a child of a parent token: the child is stopped
// when the parent is, or by its own Cancel(). Not copyable (the link to the
// parent lives inside); hold it by value or behind a unique_ptr.
class StopScope {
 public:
  StopScope() : StopScope(std::stop_token()) {}
  // A parent that can never stop registers nothing; one already stopped
  // cancels the scope at once.
  explicit StopScope(std::stop_token parent) : link_(std::move(parent), Canceller{&source_}) {}
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  struct Canceller {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Canceller> link_;  // after source_, which it may cancel at once
};

// Sleeps for `d` unless `token` is stopped first; true when it slept fully.
template <class Rep, class Period>
bool SleepFor(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  cv.wait_for(l, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace base
