// Test support: reading one sample back from the text exposition, waiting
// until a sample of the process-wide registry meets a condition, and
// running promtool's check on an exposition.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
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
                    std::chrono::milliseconds timeout = std::chrono::seconds(20), std::optional<double> absent = 0.0) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<double> v = Value(Default().Text(), series);
    if (!v) v = absent;
    if (v && ok(*v)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What `promtool check metrics` says of `text` (written to `path` first):
// its exit status and everything it printed.
struct PromtoolVerdict {
  int status = -1;
  std::string said;
};
inline PromtoolVerdict PromtoolCheckMetrics(const std::string& text, const std::string& path) {
  std::ofstream(path) << text;
  PromtoolVerdict v;
  FILE* p = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  if (p == nullptr) return v;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) v.said.append(buf, n);
  v.status = pclose(p);
  return v;
}

}  // namespace metrics::testing
