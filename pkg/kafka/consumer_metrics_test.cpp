/*
 * Runs real consumer loops against a test cluster and checks the figures they report, both as
 * metric series and through CurrentLoopState. The fixture turns the client's statistics on before
 * a member exists and makes a fresh two-partition topic for each test. A test then steers its
 * handler through atomics, holding an event back until a gauge shows the state it wants, and then
 * letting it finish. Counters may carry counts from earlier loops in the process, so exact counts
 * are taken as differences from a value read first.
 */
#include "pkg/kafka/consumer_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"
#include "platform/metrics/testing/samples.h"

namespace kafka {
namespace {

using namespace std::chrono_literals;
using metrics::testing::Now;
using metrics::testing::WaitFor;
using testing::Fixed;
using testing::Member;
using testing::Unique;

// Builds the key of one partition's sample: Series("roomsub_consumer_lag", "0") gives
// roomsub_consumer_lag{partition="0"}.
std::string Series(const std::string& name, const std::string& partition) {
  return name + "{partition=\"" + partition + "\"}";
}

class ConsumerMetricsTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    // Only loops created after this call take the interval, so it must come before a test's
    // Member. At the default of zero, the lag and committed-offset waits would never be met.
    SetStatisticsInterval(100ms);
    StartCluster();
    topic_ = NewTopic(2, "metrics");
  }
  // The setting outlives the fixture, so it is put back to its default for later loops.
  void TearDown() override { SetStatisticsInterval(0ms); }
  void Publish(const std::string& value, int32_t partition) { ClusterTest::Publish(topic_, value, partition); }

  std::string topic_;
};

TEST_F(ConsumerMetricsTest, ReadsAssignmentLagAndCommittedOffsetPerPartition) {
  const double read0 = Now(Series("roomsub_events_read_total", "0"));
  const double read1 = Now(Series("roomsub_events_read_total", "1"));
  for (int i = 0; i < 3; ++i) Publish("p0", 0);
  for (int i = 0; i < 2; ++i) Publish("p1", 1);
  // Partition 0 is held at its first message (tried again and again) until
  // released, so its lag shows while partition 1 drains.
  std::atomic<bool> release{false};
  {
    Member m(topic_, Group(Unique("g")), [&](const Message& msg) {
      if (msg.Partition() == 0 && !release.load()) return Verdict::RetryAfter(20ms);
      return Verdict(true);
    });
    ASSERT_TRUE(WaitFor("roomsub_assigned_partitions", [](double v) { return v == 2; }));
    EXPECT_GE(Now("roomsub_rebalances_total{type=\"assigned\"}"), 1);
    EXPECT_TRUE(WaitFor(
        Series("roomsub_consumer_lag", "0"), [](double v) { return v == 3; }, 20s, std::nullopt));
    EXPECT_TRUE(WaitFor(
        Series("roomsub_consumer_lag", "1"), [](double v) { return v == 0; }, 20s, std::nullopt));
    release = true;
    // Retries of the held message count too, so this may already be true on release; the lag
    // reaching 0 below is what shows the partition drained.
    ASSERT_TRUE(WaitFor(Series("roomsub_events_read_total", "0"), [&](double v) { return v - read0 >= 3; }));
    EXPECT_TRUE(WaitFor(
        Series("roomsub_consumer_lag", "0"), [](double v) { return v == 0; }, 20s, std::nullopt));
    EXPECT_TRUE(WaitFor(
        Series("roomsub_consumer_lag", "1"), [](double v) { return v == 0; }, 20s, std::nullopt));
    // Marked offsets are committed every second.
    EXPECT_TRUE(WaitFor(Series("roomsub_consumer_committed_offset", "0"), [](double v) { return v == 3; }));
    // A committed offset names the next message to read: offsets 0 and 1 handled give 2.
    EXPECT_TRUE(WaitFor(Series("roomsub_consumer_committed_offset", "1"), [](double v) { return v == 2; }));
    // Every attempt of the held message counts as a read.
    EXPECT_GE(Now(Series("roomsub_events_read_total", "0")) - read0, 3);
    // Nothing on partition 1 is retried, so its count is exact, where partition 0 only has a lower
    // bound.
    EXPECT_EQ(Now(Series("roomsub_events_read_total", "1")) - read1, 2);
    const LoopState s = CurrentLoopState();
    EXPECT_EQ(s.assigned, 2);
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_GT(s.last_poll_ms, now_ms - 5000);
  }
  // A closed member holds nothing; its partitions' lag is no longer shown.
  EXPECT_EQ(CurrentLoopState().assigned, 0);
  const std::string text = metrics::Default().Text();
  // The opening brace matches a sample of any partition, but not the metric's bare name.
  EXPECT_EQ(text.find("roomsub_consumer_lag{"), std::string::npos) << text;
  EXPECT_GE(metrics::testing::Value(text, "roomsub_rebalances_total{type=\"revoked\"}").value_or(0), 1);
}

TEST_F(ConsumerMetricsTest, AnEventWaitsWhileItIsRetriedAndStopsWaitingOnceHandled) {
  const double retries = Now("roomsub_event_retries_total");
  // Declared before the member, so both outlive the handler that captures them by reference.
  std::atomic<bool> db_up{false};
  std::atomic<int> attempts{0};
  Publish("e", 0);
  Member m(topic_, Group(Unique("g")), [&](const Message&) {
    ++attempts;
    return db_up.load() ? Verdict(true) : Verdict::RetryAfter(50ms, base::Error::New("db down"));
  });
  ASSERT_TRUE(WaitFor("roomsub_events_waiting_database", [](double v) { return v == 1; }));
  EXPECT_EQ(CurrentLoopState().waiting, 1);
  ASSERT_TRUE(WaitFor("roomsub_event_retries_total", [&](double v) { return v - retries >= 3; }));
  // Still one event waiting, however often it is tried.
  EXPECT_EQ(Now("roomsub_events_waiting_database"), 1);
  db_up = true;
  ASSERT_TRUE(WaitFor("roomsub_events_waiting_database", [](double v) { return v == 0; }));
  EXPECT_EQ(CurrentLoopState().waiting, 0);
  // Read only once nothing waits: the event is handled by then, so no further attempt can change
  // the count.
  const int tried = attempts.load();
  // The first attempt is not a retry: four attempts make three retries.
  EXPECT_EQ(Now("roomsub_event_retries_total") - retries, tried - 1);
}

}  // namespace
}  // namespace kafka
