// The worker with roomsub_lanes=8 and a database outage that meets a full
// queue: the outage holds every lane behind one probe, so the error lines
// come once per probe instead of once per queued event, nothing is lost,
// and once the server is back every lane runs again at once. The built
// binary runs as a child process against the whole local stack
// (devkit/workerstack) with a MariaDB server of the test's own; the test
// reports what it measured (RecordProperty and a line on standard output).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::outage {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class OutageFault : public WorkerTest {
 protected:
  // Rooms of the tag with exactly one row, marked used.
  int64_t Confirmed(const std::string& tag) {
    return QueryInt(stack_->db(),
                    "SELECT COUNT(*) FROM (SELECT uuid FROM pre_authorization_info WHERE uuid LIKE ? GROUP BY uuid "
                    "HAVING COUNT(*) = 1 AND SUM(type = 1) = 1) AS r",
                    {tag + "-%"});
  }
  int64_t Rows(const std::string& tag) {
    return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE uuid LIKE ?", {tag + "-%"});
  }

  // Rooms tag-0 .. tag-(n-1), each a CreateRoom then a Confirm on partition
  // i % partitions, published at once.
  void PublishRooms(devkit::kafka::Publisher& publisher, const std::string& tag, int n, int partitions) {
    for (int i = 0; i < n; ++i) {
      const std::string uuid = base::Sprintf("%s-%d", tag, i);
      ASSERT_FALSE(
          publisher.Enqueue(Stack::kFamilyGame, Json({{"flag", "2"}, {"uuid", uuid}, {"count", "1"}}), i % partitions));
      ASSERT_FALSE(publisher.Enqueue(Stack::kFamilyGame, Json({{"flag", "1"}, {"uuid", uuid}}), i % partitions));
    }
    ASSERT_FALSE(publisher.Flush());
  }
};

// MariaDB down for ten seconds while 1,000 events (500 rooms) come in over
// four partitions. Every lane waits behind the one probe: fewer than 50
// error lines in all, no room lost or written twice, and within 2 s of the
// server's return every room is through (so every lane ran again).
TEST_F(OutageFault, AnOutageOverAFullQueueIsWaitedOutOnce) {
  constexpr int kPartitions = 4, kRooms = 500;
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions, .private_mysql = true}));
  WorkerOptions options;
  options.env.push_back("roomsub_lanes=8");
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  auto publisher = devkit::kafka::Publisher::Connect(stack_->bootstrap(), {{"linger.ms", "5"}});
  ASSERT_FALSE(publisher.err) << publisher.err.text();

  // Every lane has run (and holds its connection) before the outage.
  ASSERT_NO_FATAL_FAILURE(PublishRooms(*publisher.value, "warm", 64, kPartitions));
  ASSERT_TRUE(Eventually([&] { return Confirmed("warm") == 64; }, kWait)) << Tail(worker_->Stdout());
  const size_t out_before = worker_->Stdout().size();

  const auto down = Clock::now();
  ASSERT_FALSE(stack_->private_server()->Stop());
  ASSERT_NO_FATAL_FAILURE(PublishRooms(*publisher.value, "queued", kRooms, kPartitions));
  ASSERT_TRUE(worker_->WaitFor(
      [&](const std::string& out, const std::string&) {
        return out.find("waits for the database", out_before) != std::string::npos;
      },
      kWait))
      << Tail(worker_->Stdout());
  std::this_thread::sleep_until(down + 10s);  // the length of the outage, not a wait for a state
  ASSERT_FALSE(stack_->private_server()->Restart());
  const auto back = Clock::now();
  const bool through_in_time = Eventually([&] { return Confirmed("queued") == kRooms; }, 2s);
  const int64_t through_ms = MillisSince(back);
  ASSERT_TRUE(through_in_time || Eventually([&] { return Confirmed("queued") == kRooms; }, 60s))
      << "rooms through: " << Confirmed("queued") << " of " << kRooms << "\n"
      << Tail(worker_->Stdout());
  EXPECT_TRUE(through_in_time) << "the last room went through " << MillisSince(back) << " ms after the return";
  EXPECT_EQ(Rows("queued"), kRooms) << "a room written twice";

  const std::string after = worker_->Stdout().substr(out_before);
  const size_t errors = Count(after, "[ERR]");
  EXPECT_LT(errors, 50u) << Tail(after, 8000);
  EXPECT_TRUE(worker_->Running());
  Report("outage_ms", std::chrono::duration_cast<std::chrono::milliseconds>(back - down).count());
  Report("error_lines", static_cast<int64_t>(errors));
  Report("warning_lines", static_cast<int64_t>(Count(after, "waits for the database")));
  Report("return_to_all_through_ms", through_ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

}  // namespace
}  // namespace roomsub::outage
