// Test support: reading one sample back from the text exposition, and
// waiting until a sample of the process-wide registry meets a condition.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/metrics/metrics.h"

namespace metrics::testing {

// The value of the series written exactly as `series` (name and labels as
// rendered, e.g. `roomsub_consumer_lag{partition="0"}`), or none.
inline std::optional<double> Value(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      size_t end = text.find('\n', at);
      return std::stod(text.substr(at + series.size() + 1, end - at - series.size() - 1));
    }
    at += series.size();
  }
  return std::nullopt;
}

// The series' value in the process-wide registry; 0 when absent.
inline double Now(const std::string& series) { return Value(Default().Text(), series).value_or(0); }

// Waits until `ok` holds for the series' value (absent reads as `absent`);
// false after `timeout`.
inline bool WaitFor(const std::string& series, const std::function<bool(double)>& ok,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    std::optional<double> absent = 0.0) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<double> v = Value(Default().Text(), series);
    if (!v) v = absent;
    if (v && ok(*v)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace metrics::testing
