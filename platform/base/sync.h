// Concurrency helpers the service is built from: a wait group (a counter
// that can be waited on until it reaches zero) and stop scopes, stop sources
// derived from a parent so that cancelling the parent cancels every child.
// All types are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace base {

class WaitGroup {
 public:
  void Add(int delta) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  int Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ == 0; });
  }
  // False when the count did not reach zero within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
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
