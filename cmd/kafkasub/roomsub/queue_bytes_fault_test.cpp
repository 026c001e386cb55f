// Memory bounded by bytes: the worker with roomsub_lanes=8 behind a slow
// database (every byte to and from it held 20 ms, and the table it inserts
// into locked while the events arrive) while 600 events of 900 KiB arrive
// on six partitions faster than it handles them. The events
// it holds unfinished stay within roomsub_queue_max_bytes (64 MiB; each
// partition pauses at its share), and its peak resident memory stays under
// 192 MiB. (The test cluster keeps about 5 MiB per partition, so what the
// paused partitions could not fetch in time is dropped there and skipped
// by an offset reset; that is not what this test looks at.)
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"
#include "platform/metrics/listener/testing/http_get.h"

namespace roomsub::queuebytes {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 6;
constexpr int kEvents = 600;
constexpr size_t kValueBytes = 900 * 1024;
constexpr int64_t kMiB = 1 << 20;

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); -1 when absent.
int64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

class QueueBytesTest : public WorkerTest {
 protected:
  double Sample(const std::string& name) {
    auto got = metrics::listener::testing::HttpGet(port_, "/metrics");
    for (const std::string& line : Lines(got.body)) {
      if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
    }
    return -1;
  }
  int port_ = 0;
};

TEST_F(QueueBytesTest, LargeEventsBehindASlowDatabaseStayWithinTheByteBound) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions, .mysql_delay = 20ms}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  auto port = base::FreeLoopbackPort();
  ASSERT_FALSE(port.err) << port.err.text();
  port_ = port.value;
  WorkerOptions o;
  o.env = {"roomsub_lanes=8", base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port_)};
  StartWorker(o, &worker_);
  const int64_t rss_at_start = StatusBytes(worker_->pid(), "VmRSS");

  // The most the worker held unfinished, as its metrics showed it.
  std::atomic<int64_t> held_max{0};
  std::jthread sampler([&](std::stop_token st) {
    while (!st.stop_requested()) {
      const auto v = static_cast<int64_t>(Sample("roomsub_queue_held_bytes"));
      if (v > held_max.load()) held_max = v;
      std::this_thread::sleep_for(100ms);
    }
  });

  // Every lane waits on the table while the events arrive.
  auto holder = sql::Pool::Open(stack_->database().config());
  ASSERT_FALSE(holder.err) << holder.err.text();
  holder.value->SetMaxOpen(1);
  holder.value->SetMaxIdle(1);
  ASSERT_FALSE(holder.value->Exec("LOCK TABLES pre_authorization_info WRITE").err);

  auto p = devkit::kafka::Publisher::Connect(stack_->bootstrap(), {{"linger.ms", "0"}});
  ASSERT_FALSE(p.err) << p.err.text();
  const auto start = Clock::now();
  const std::string pad(kValueBytes, 'p');
  for (int i = 0; i < kEvents; ++i) {
    const std::string uuid = base::Sprintf("big-%03d", i);
    ASSERT_FALSE(
        p.value->Enqueue(Stack::kFamilyGame,
                         Json({{"flag", "2"}, {"uuid", uuid}, {"count", "1"}, {"club_friends_id", "5"}, {"pad", pad}}),
                         i % kPartitions));
    // 60 events a second: slow enough for the test cluster to keep each
    // until it is fetched.
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i + 1} * 1'000'000 / 60));
  }
  ASSERT_FALSE(p.value->Flush());
  ASSERT_FALSE(holder.value->Exec("UNLOCK TABLES").err);
  // Handled or passed over, every partition's committed offset reaches its end.
  auto all_committed = [&] {
    for (int part = 0; part < kPartitions; ++part) {
      auto c = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, part);
      if (c.err || c.value != kEvents / kPartitions) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(all_committed, 180s)) << Tail(worker_->Stdout());
  const int64_t peak = StatusBytes(worker_->pid(), "VmHWM");
  sampler.request_stop();
  sampler.join();
  const int64_t rows = QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE uuid LIKE 'big-%'");
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  Report("rss at start MiB", rss_at_start / kMiB);
  Report("peak rss MiB", peak / kMiB);
  Report("most bytes held unfinished MiB", held_max.load() / kMiB);
  Report("rooms with a row", rows);
  Report("offset resets", static_cast<int64_t>(LinesWith(worker_->Stdout(), "offset reset").size()));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 192 * kMiB);
  // The bound was reached (without it the worker held over 400 MiB here),
  // and kept: each partition pauses at its share, at most one event beyond.
  EXPECT_GE(held_max.load(), 64 * kMiB / kPartitions) << "the queue never filled; the test shows nothing";
  EXPECT_LE(held_max.load(), 64 * kMiB + kPartitions * static_cast<int64_t>(kValueBytes) + kMiB);
}

}  // namespace
}  // namespace roomsub::queuebytes
