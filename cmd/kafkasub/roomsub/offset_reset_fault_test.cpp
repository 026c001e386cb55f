// Offset resets of the built worker on the whole local stack, with one lane
// and with roomsub_lanes=8: a committed offset beyond the log's end, and a
// log whose start moved past the committed offset while the worker was
// stopped. Each reset is one error line naming the offsets given up and
// taken (and the range not read) and a count in the metrics, and the
// committed offset follows the new position, so a restart resets nothing.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"
#include "platform/metrics/listener/testing/http_get.h"

namespace roomsub::offsetreset {
using namespace workerstack;
namespace {

constexpr const char* kGroup = "roomsub";  // deploy/config.yaml's group id

class OffsetResetTest : public WorkerTest, public testing::WithParamInterface<int> {
 protected:
  // A worker with the lanes of the test's parameter and its metrics
  // endpoint on; waits until its consumer holds the partition.
  void StartObservedWorker(std::chrono::milliseconds timeout = kStartWait) {
    auto port = base::FreeLoopbackPort();
    ASSERT_FALSE(port.err) << port.err.text();
    port_ = port.value;
    WorkerOptions o;
    o.env = {base::Sprintf("roomsub_lanes=%d", GetParam()), base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port_)};
    StartWorker(o, &worker_, timeout);
  }

  // The value of one sample of the metrics endpoint; -1 when it is not shown.
  double Sample(const std::string& name_and_labels) {
    auto got = metrics::listener::testing::HttpGet(port_, "/metrics");
    for (const std::string& line : Lines(got.body)) {
      if (line.starts_with(name_and_labels + " ")) return std::stod(line.substr(name_and_labels.size() + 1));
    }
    return -1;
  }

  int64_t Committed() {
    auto c = CommittedOffset(stack_->bootstrap(), kGroup, Stack::kFamilyGame, 0);
    return c.err ? -2 : c.value;
  }
  int64_t RowCount(const std::string& tag) {
    return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE uuid LIKE ?", {tag + "-%"});
  }
  void PublishRooms(const std::string& tag, int from, int to, size_t pad = 0) {
    for (int i = from; i < to; ++i) {
      Event e{{"flag", "2"}, {"uuid", base::Sprintf("%s-%03d", tag, i)}, {"count", "1"}, {"club_friends_id", "5"}};
      if (pad > 0) e["pad"] = std::string(pad, 'p');
      ASSERT_NO_FATAL_FAILURE(Publish(e, 0));
    }
  }
  std::vector<std::string> ResetLines() { return LinesWith(worker_->Stdout(), "kafka consumer error: offset reset"); }

  int port_ = 0;
};

// The group's committed offset is 1,000,000 with the log ending at 4. The
// worker resets to the oldest message, says so once, handles the 4 rooms
// once, and within 5 s the committed offset is at the log's end; a
// restart then reads nothing again.
TEST_P(OffsetResetTest, ACommittedOffsetBeyondTheEndIsGivenUpAndTheNewPositionCommitted) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(PublishRooms("beyond", 0, 4));
  // Before any member joined: the test cluster takes a commit from outside.
  base::Error err = CommitOffset(stack_->bootstrap(), kGroup, Stack::kFamilyGame, 0, 1000000);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(Committed(), 1000000);

  ASSERT_NO_FATAL_FAILURE(StartObservedWorker());
  ASSERT_TRUE(Eventually([&] { return RowCount("beyond") == 4; }, kWait)) << Tail(worker_->Stdout());
  const auto handled = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Committed() == 4; }, 5s)) << "committed " << Committed();
  Report("ms from the last row to the commit at the end",
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handled).count());

  std::vector<std::string> lines = ResetLines();
  ASSERT_EQ(lines.size(), 1u) << Tail(worker_->Stdout());
  EXPECT_NE(lines[0].find("[ERR]"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "offset reset family_game[0]: offset 1000000 given up (beyond the log's end 4), reading from offset 0"))
      << lines[0];
  EXPECT_EQ(Sample("roomsub_offset_resets_total{partition=\"0\"}"), 1);
  EXPECT_EQ(Sample("roomsub_offsets_skipped_total{partition=\"0\"}"), -1) << "nothing was skipped";
  EXPECT_EQ(Sample("roomsub_events_read_total{partition=\"0\"}"), 4);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  // The restart starts at the end: only the room published now is read.
  ASSERT_NO_FATAL_FAILURE(StartObservedWorker(kRestartWait));
  ASSERT_NO_FATAL_FAILURE(PublishRooms("after", 0, 1));
  ASSERT_TRUE(Eventually([&] { return RowCount("after") == 1; }, kWait)) << Tail(worker_->Stdout());
  EXPECT_EQ(Sample("roomsub_events_read_total{partition=\"0\"}"), 1) << "an event was read again";
  EXPECT_TRUE(ResetLines().empty()) << ResetLines().front();
  EXPECT_EQ(RowCount("beyond"), 4);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// Three rooms handled and committed; while the worker is stopped, rooms of
// 900 KiB each push the log's start (the test cluster keeps about 5 MiB)
// past the committed offset. The start reports the range that could not be
// read in one error line and the metrics, handles the rooms still in the
// log, and the committed offset follows to the log's end.
TEST_P(OffsetResetTest, ALogStartPastTheCommittedOffsetIsReportedWithTheSkippedRange) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartObservedWorker());
  ASSERT_NO_FATAL_FAILURE(PublishRooms("kept", 0, 3));
  ASSERT_TRUE(Eventually([&] { return Committed() == 3; }, kWait)) << "committed " << Committed();
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  ASSERT_NO_FATAL_FAILURE(PublishRooms("big", 0, 12, 900 * 1024));
  auto marks = Watermarks(stack_->bootstrap(), Stack::kFamilyGame, 0);
  ASSERT_FALSE(marks.err) << marks.err.text();
  const auto [low, high] = marks.value;
  ASSERT_EQ(high, 15);
  ASSERT_GT(low, 3) << "the test cluster kept the whole log";
  Report("log start", low);

  ASSERT_NO_FATAL_FAILURE(StartObservedWorker(kRestartWait));
  ASSERT_TRUE(Eventually([&, high = high] { return Committed() == high; }, 30s)) << "committed " << Committed();
  EXPECT_EQ(RowCount("big"), high - low) << "a room still in the log was not handled";
  std::vector<std::string> lines = ResetLines();
  ASSERT_EQ(lines.size(), 1u) << Tail(worker_->Stdout());
  EXPECT_NE(lines[0].find("[ERR]"), std::string::npos) << lines[0];
  EXPECT_TRUE(
      lines[0].ends_with(base::Sprintf("offset reset family_game[0]: offset 3 given up (before the log's "
                                       "start %d), reading from offset %d; offsets 3 to %d (%d) were not read",
                                       low, low, low - 1, low - 3)))
      << lines[0];
  EXPECT_EQ(Sample("roomsub_offset_resets_total{partition=\"0\"}"), 1);
  EXPECT_EQ(Sample("roomsub_offsets_skipped_total{partition=\"0\"}"), low - 3);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

INSTANTIATE_TEST_SUITE_P(Lanes, OffsetResetTest, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& p) { return base::Sprintf("lanes%d", p.param); });

}  // namespace
}  // namespace roomsub::offsetreset
