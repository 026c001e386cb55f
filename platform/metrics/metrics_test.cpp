/*
 * Checks cells, families and the registry mostly through the text that a scrape renders. A test
 * that renders makes its own Registry before the families that use it: locals are destroyed in
 * reverse order, so a family removes itself from a registry that still exists. Expected samples
 * are then searched for in Text(), with the closing newline where the exact value matters. The
 * last test hands a rendered exposition to promtool and is skipped where that tool is not
 * installed.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/testing/samples.h"

namespace metrics {
namespace {

bool Contains(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// The two Inc calls on partition 1 must reach the same cell: 41 + 1 gives the 42 expected below,
// while partition 0 stays at 1.
TEST(FamilyTest, CellsByLabelValuesRenderWithHelpAndType) {
  Registry r;
  CounterFamily events("t_events_total", "Events read.", {"partition"}, r);
  GaugeFamily lag("t_lag", "Lag.", {"partition"}, r);
  events.With({"0"}).Inc();
  events.With({"1"}).Inc(41);
  events.With({"1"}).Inc();
  lag.With({"3"}).Set(7);
  const std::string text = r.Text();
  SCOPED_TRACE(text);
  // HELP and TYPE are matched as one string, so their order and adjacency are checked too.
  EXPECT_TRUE(Contains(text, "# HELP t_events_total Events read.\n# TYPE t_events_total counter\n"));
  EXPECT_TRUE(Contains(text, "t_events_total{partition=\"0\"} 1\n"));
  EXPECT_TRUE(Contains(text, "t_events_total{partition=\"1\"} 42\n"));
  EXPECT_TRUE(Contains(text, "# TYPE t_lag gauge\nt_lag{partition=\"3\"} 7\n"));
  // A family without cells says nothing; a removed cell is gone.
  lag.Remove({"3"});
  // Searching for the bare name also rules out leftover HELP and TYPE lines.
  EXPECT_FALSE(Contains(r.Text(), "t_lag"));
}

TEST(FamilyTest, UnregistersWhenDestroyed) {
  Registry r;
  {
    // With no label names the sample is rendered without braces, hence "t_short_lived 1" below.
    GaugeFamily g("t_short_lived", "Short.", {}, r);
    g.With({}).Set(1);
    EXPECT_TRUE(Contains(r.Text(), "t_short_lived 1"));
  }
  EXPECT_FALSE(Contains(r.Text(), "t_short_lived"));
}

// With bounds 0.1, 1 and 10, the values 0.05, 0.5, 5 and 50 fall one into each bucket, so the
// running totals are 1, 2, 3, 4. Values of 20 and 30 pass every bound and show up in +Inf alone.
TEST(HistogramTest, BucketsAreCumulativeAndEndInInf) {
  const double bounds[] = {0.1, 1, 10};
  struct Case {
    std::vector<double> observed;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}, 0},
      {{0.1}, {1, 1, 1, 1}, 0.1},  // a bound is inclusive
      {{0.05, 0.5, 5, 50}, {1, 2, 3, 4}, 55.55},
      {{20, 30}, {0, 0, 0, 2}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.observed));
    Histogram h(bounds);
    for (double v : c.observed) h.Observe(v);
    Histogram::Snapshot s = h.Take();
    EXPECT_EQ(s.cumulative, c.cumulative);
    EXPECT_EQ(s.count, c.observed.size());
    // Sums of decimal fractions are not exact in binary, so the comparison allows a few units of
    // rounding.
    EXPECT_DOUBLE_EQ(s.sum, c.sum);
  }
}

TEST(HistogramTest, RendersBucketsCountAndSum) {
  Registry r;
  const double bounds[] = {0.5, 2};
  HistogramFamily f("t_duration_seconds", "Duration.", {"flag"}, bounds, r);
  // 1 lies between the bounds 0.5 and 2, and 3 lies above both: the cumulative counts are 0, 1, 2
  // and the sum is 4.
  f.With({"1"}).Observe(1);
  f.With({"1"}).Observe(3);
  const std::string text = r.Text();
  SCOPED_TRACE(text);
  EXPECT_TRUE(Contains(text, "# TYPE t_duration_seconds histogram\n"));
  EXPECT_TRUE(Contains(text, "t_duration_seconds_bucket{flag=\"1\",le=\"0.5\"} 0\n"));
  EXPECT_TRUE(Contains(text, "t_duration_seconds_bucket{flag=\"1\",le=\"2\"} 1\n"));
  EXPECT_TRUE(Contains(text, "t_duration_seconds_bucket{flag=\"1\",le=\"+Inf\"} 2\n"));
  EXPECT_TRUE(Contains(text, "t_duration_seconds_count{flag=\"1\"} 2\n"));
  EXPECT_TRUE(Contains(text, "t_duration_seconds_sum{flag=\"1\"} 4\n"));
}

TEST(RegistryTest, CollectorSamplesOfOneNameMakeOneFamily) {
  Registry r;
  int id = r.AddCollector([](Writer& w) {
    w.Gauge("t_pool_connections", "Connections.", {{"state", "idle"}}, 2);
    w.Gauge("t_pool_connections", "Connections.", {{"state", "in_use"}}, 1);
  });
  std::string text = r.Text();
  SCOPED_TRACE(text);
  // The first and last occurrence coincide only if the TYPE line is not repeated for the second
  // sample.
  EXPECT_EQ(text.find("# TYPE t_pool_connections"), text.rfind("# TYPE t_pool_connections"));
  EXPECT_TRUE(Contains(text, "t_pool_connections{state=\"idle\"} 2\n"));
  EXPECT_TRUE(Contains(text, "t_pool_connections{state=\"in_use\"} 1\n"));
  r.RemoveCollector(id);
  EXPECT_EQ(r.Text(), "");
}

TEST(RegistryTest, LabelValuesAreEscaped) {
  Registry r;
  GaugeFamily g("t_info", "Info.", {"version"}, r);
  // The value holds a quote, a backslash and a line feed, the three characters the text format
  // escapes in label values.
  g.With({"a\"b\\c\nd"}).Set(1);
  EXPECT_TRUE(Contains(r.Text(), "t_info{version=\"a\\\"b\\\\c\\nd\"} 1\n")) << r.Text();
}

TEST(RegistryTest, CountsFromManyThreadsAddUp) {
  Registry r;
  CounterFamily c("t_total", "Total.", {}, r);
  // The cell is looked up once and shared, so the threads contend on the atomic alone and not on
  // the family's mutex.
  Counter& cell = c.With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) cell.Inc();
    });
  }
  // Joining orders every relaxed increment before the read below: 8 threads times 100000 make
  // 800000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell.Value(), 800000u);
}

TEST(ProcessMetricsTest, ReportsThisProcess) {
  Registry r;
  RegisterProcessMetrics(r);
  RegisterProcessMetrics(r);           // once only
  // Filling the 64 MiB with ones touches its pages, so they count as resident when Text() reads
  // the figure.
  std::vector<char> big(64 << 20, 1);  // resident
  const std::string text = r.Text();
  SCOPED_TRACE(text);
  EXPECT_EQ(text.find("# TYPE process_open_fds"), text.rfind("# TYPE process_open_fds"));
  auto value = [&](const std::string& name) {
    // The leading newline and trailing blank pick the sample line over the HELP and TYPE lines,
    // where the name follows a blank. The 2 added below skips those two characters.
    size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GE(value("process_resident_memory_bytes"), 64.0 * (1 << 20));
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double start = value("process_start_time_seconds");
  const double now = static_cast<double>(time(nullptr));
  // time() drops the fraction of a second, so the start time may lie slightly past `now`.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  EXPECT_EQ(big[12345], 1);
}

// promtool's linter finds nothing to say about what the registry renders.
TEST(ExpositionTest, PromtoolCheckMetricsIsSilent) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  Registry r;
  CounterFamily events("roomsub_t_events_total", "Events read.", {"partition"}, r);
  GaugeFamily lag("roomsub_t_consumer_lag", "Lag.", {"partition"}, r);
  HistogramFamily h("roomsub_t_duration_seconds", "Duration.", {"flag"}, LatencyBuckets(), r);
  events.With({"0"}).Inc();
  lag.With({"0"}).Set(0);
  h.With({"1"}).Observe(0.01);
  RegisterProcessMetrics(r);
  const auto lint = metrics::testing::PromtoolCheckMetrics(r.Text(), ::testing::TempDir() + "/exposition.txt");
  EXPECT_EQ(lint.status, 0) << lint.said;
  EXPECT_EQ(lint.said, "");
}

}  // namespace
}  // namespace metrics
