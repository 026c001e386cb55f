// Renders the whole API description document over and over and prints how
// many renders a second one thread manages, against the rate needed to serve
// the document on every request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "docs/docs.h"

namespace {

constexpr double kTargetRendersPerSecond = 2000;
constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::milliseconds(400);

// Renders per second over one round of about kRoundTime.
double MeasureRound(size_t& bytes) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto end = start + kRoundTime;
  long renders = 0;
  Clock::time_point now;
  do {
    for (int i = 0; i < 50; ++i) bytes += docs::ReadDoc().size();
    renders += 50;
    now = Clock::now();
  } while (now < end);
  return renders / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  docs::Init();
  std::string doc = docs::ReadDoc();
  size_t bytes = 0;
  MeasureRound(bytes);  // warm-up
  std::vector<double> rates;
  for (int i = 0; i < kRounds; ++i) rates.push_back(MeasureRound(bytes));
  std::sort(rates.begin(), rates.end());
  double median = rates[rates.size() / 2];
  std::printf("document_bytes %zu (template %zu)\n", doc.size(), docs::DocTemplate().size());
  std::printf("renders_per_s median %.0f (min %.0f, max %.0f) over %d rounds; %.1f MB/s\n", median, rates.front(),
              rates.back(), kRounds, median * static_cast<double>(doc.size()) / 1e6);
  std::printf("ratio: renders_per_s_vs_target %.2f\n", median / kTargetRendersPerSecond);
  return bytes == 0;  // keeps the renders from being optimised away
}
