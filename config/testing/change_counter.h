// Test support: counts the change callbacks that finished, through the
// `handled` hook of the change callback, and waits for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace configtest {

class ChangeCounter {
 public:
  // Install as Appliers::handled: [&counter] { counter.Handled(); }.
  void Handled() {
    std::lock_guard l(mu_);
    ++count_;
    cv_.notify_all();
  }
  uint64_t count() const {
    std::lock_guard l(mu_);
    return count_;
  }
  // True once at least `n` have finished; false when not within `timeout`.
  bool WaitFor(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

}  // namespace configtest
