// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace base {

// Asks `probe` until it answers true (then true) or `timeout` has passed
// (then false, after one last ask), sleeping `every` between asks.
template <class Probe>
bool Eventually(Probe&& probe, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace base
