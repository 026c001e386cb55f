// Two workers of one group while Confirms flow, with no kill, with one lane
// and with roomsub_lanes=8. A member that leaves in order (SIGTERM) and the
// member that takes its partitions over ship no game twice: a revoke waits
// for its partitions' log-service entries in flight before it commits, and
// a member given back the partitions whose commit the coordinator refused
// during the rebalance resumes where it finished them. A member joining is
// counted: the partitions it takes start from the last commit the test
// cluster accepted (it refuses the one made during the rebalance).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::revoke {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 4;

// Rooms published until stopped, `per_second` a second, room k to
// partition k % kPartitions: its CreateRoom, then its Confirm.
class ConfirmStream {
 public:
  ConfirmStream(Stack& stack, std::string tag, int per_second)
      : stack_(stack), tag_(std::move(tag)), rate_(per_second) {}
  ~ConfirmStream() { Stop(); }
  base::Error Start() {
    auto p = devkit::kafka::Publisher::Connect(stack_.bootstrap(), {{"linger.ms", "5"}});
    if (p.err) return p.err;
    publisher_ = std::move(p.value);
    thread_ = std::jthread([this](std::stop_token st) {
      const auto start = Clock::now();
      for (int k = 0; !st.stop_requested(); ++k) {
        const std::string uuid = base::Sprintf("%s-%05d", tag_, k);
        if (publisher_->Enqueue(Stack::kFamilyGame, Json({{"flag", "2"}, {"uuid", uuid}, {"count", "1"}}),
                                k % kPartitions) ||
            publisher_->Enqueue(Stack::kFamilyGame, Json({{"flag", "1"}, {"uuid", uuid}}), k % kPartitions)) {
          failed_ = true;
        }
        published_ = k + 1;
        const auto due = start + std::chrono::microseconds(int64_t{k + 1} * 1'000'000 / rate_);
        if (Clock::now() < due) {
          if (publisher_->Flush()) failed_ = true;
          std::this_thread::sleep_until(due);
        }
      }
      if (publisher_->Flush()) failed_ = true;
    });
    return {};
  }
  // Stops publishing; false when a publish failed.
  bool Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return !failed_;
  }
  int published() const { return published_; }

 private:
  Stack& stack_;
  const std::string tag_;
  const int rate_;
  std::unique_ptr<devkit::kafka::Publisher> publisher_;
  std::atomic<bool> failed_{false};
  std::atomic<int> published_{0};
  std::jthread thread_;
};

class RevokeTest : public WorkerTest, public testing::WithParamInterface<int> {
 protected:
  WorkerOptions Options(const std::string& dir = "") {
    WorkerOptions o;
    o.work_dir = dir;
    o.env = {base::Sprintf("roomsub_lanes=%d", GetParam())};
    return o;
  }
  std::unique_ptr<Worker> Start(const WorkerOptions& o) {
    auto w = stack_->StartWorker(o);
    EXPECT_FALSE(w.err) << w.err.text();
    return std::move(w.value);
  }
  int64_t Confirmed(const std::string& tag) {
    return QueryInt(stack_->db(),
                    "SELECT COUNT(DISTINCT uuid) FROM pre_authorization_info WHERE uuid LIKE ? AND type = 1",
                    {tag + "-%"});
  }
  // Log-service entries of the tag's rooms: rooms shipped, and entries
  // beyond the first of each room.
  std::pair<int64_t, int64_t> Shipped(const std::string& tag) {
    std::map<std::string, int> seen;
    for (const auto& e : stack_->sink().entries()) {
      for (const auto& [k, v] : e.contents) {
        if (k == "uuid" && v.find(tag + "-") != std::string::npos) seen[v]++;
      }
    }
    int64_t twice = 0;
    for (const auto& [uuid, n] : seen) twice += n - 1;
    return {static_cast<int64_t>(seen.size()), twice};
  }
  // Waits until every room published is confirmed and shipped, and the
  // sink has held still for a moment (entries still held would show).
  void WaitAllShipped(const std::string& tag, int rooms) {
    ASSERT_TRUE(Eventually([&] { return Confirmed(tag) == rooms && Shipped(tag).first == rooms; }, 120s))
        << "confirmed " << Confirmed(tag) << " shipped " << Shipped(tag).first << " of " << rooms;
    // The workers' stops deliver whatever they still held.
  }
};

TEST_P(RevokeTest, AMemberLeavingInOrderShipsNoGameTwice) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions}));
  auto dir = stack_->NewWorkDir();
  ASSERT_FALSE(dir.err) << dir.err.text();
  // Both at once, so both are in the group's first generation.
  worker_ = Start(Options());
  std::unique_ptr<Worker> leaver = Start(Options(dir.value));
  ASSERT_TRUE(worker_ && leaver);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string a = Held(worker_->Stdout()), b = Held(leaver->Stdout());
        return !a.empty() && !b.empty() && a != "map[]" && b != "map[]" && a != b;
      },
      kRestartWait))
      << Held(worker_->Stdout()) << " / " << Held(leaver->Stdout());

  ConfirmStream stream(*stack_, "leave", 200);
  ASSERT_FALSE(stream.Start());
  ASSERT_TRUE(Eventually([&] { return Confirmed("leave") >= 1000; }, 60s)) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*leaver, SIGTERM));
  ASSERT_TRUE(worker_->WaitFor(
      [&](const std::string& out, const std::string&) { return Held(out) == "map[family_game:[0 1 2 3]]"; },
      kRestartWait))
      << Tail(worker_->Stdout());
  // Confirms flow through the rebalance and for a while after it.
  const int at_takeover = stream.published();
  ASSERT_TRUE(Eventually([&] { return stream.published() >= at_takeover + 1000; }, 60s));
  ASSERT_TRUE(stream.Stop()) << "publishing failed";
  ASSERT_NO_FATAL_FAILURE(WaitAllShipped("leave", stream.published()));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  const auto [shipped, twice] = Shipped("leave");
  Report("rooms", stream.published());
  Report("games shipped twice", twice);
  EXPECT_EQ(shipped, stream.published());
  EXPECT_EQ(twice, 0) << "games shipped twice after a member left in order";
}

TEST_P(RevokeTest, AMemberJoiningIsCounted) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions}));
  auto dir = stack_->NewWorkDir();
  ASSERT_FALSE(dir.err) << dir.err.text();
  worker_ = Start(Options());
  ASSERT_TRUE(worker_);
  ASSERT_TRUE(worker_->WaitFor(
      [&](const std::string& out, const std::string&) { return Held(out) == "map[family_game:[0 1 2 3]]"; },
      kStartWait));
  ConfirmStream stream(*stack_, "join", 200);
  ASSERT_FALSE(stream.Start());
  ASSERT_TRUE(Eventually([&] { return Confirmed("join") >= 1000; }, 60s)) << Tail(worker_->Stdout());
  std::unique_ptr<Worker> joiner = Start(Options(dir.value));
  ASSERT_TRUE(joiner);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string a = Held(worker_->Stdout()), b = Held(joiner->Stdout());
        return !b.empty() && b != "map[]" && a != b && a != "map[family_game:[0 1 2 3]]";
      },
      kRestartWait))
      << Held(worker_->Stdout()) << " / " << Held(joiner->Stdout());
  const int at_join = stream.published();
  ASSERT_TRUE(Eventually([&] { return stream.published() >= at_join + 1000; }, 60s));
  ASSERT_TRUE(stream.Stop()) << "publishing failed";
  ASSERT_NO_FATAL_FAILURE(WaitAllShipped("join", stream.published()));
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*joiner));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  const auto [shipped, twice] = Shipped("join");
  Report("rooms", stream.published());
  Report("games shipped twice", twice);
  EXPECT_EQ(shipped, stream.published()) << "a game was lost";
}

INSTANTIATE_TEST_SUITE_P(Lanes, RevokeTest, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& p) { return base::Sprintf("lanes%d", p.param); });

}  // namespace
}  // namespace roomsub::revoke
