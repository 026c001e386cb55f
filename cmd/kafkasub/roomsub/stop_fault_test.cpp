// The stop's overall bound, with one lane and with roomsub_lanes=8: SIGTERM
// while manager Dissolves wait on a table lock and the broker has gone
// silent. The worker exits within 40 s with status 0, says in one line what
// the bound cut short, and after a restart (lock released, broker back)
// every dissolve has its row, once, and its notice.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::stopfault {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDissolves = 8;

// The parameter is the worker's lane count. The first start and the restart both read it through
// GetParam(), so the events cut short under one lane count are taken up again under the same one.
class StopBoundTest : public WorkerTest, public testing::WithParamInterface<int> {
 protected:
  void StartLanesWorker(std::chrono::milliseconds timeout = kStartWait) {
    WorkerOptions o;
    o.env = {base::Sprintf("roomsub_lanes=%d", GetParam())};
    StartWorker(o, &worker_, timeout);
  }
  // The worker's statements on the club member table now (waiting for the
  // lock).
  int64_t Waiting() {
    // The query's own text names club_member_friends, so it would find itself in the process list;
    // the NOT LIKE on PROCESSLIST takes it out of the count.
    return QueryInt(stack_->db(),
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE "
                    "'%club_member_friends%' AND INFO NOT LIKE '%PROCESSLIST%'",
                    {stack_->database().name()});
  }
  static std::string Uuid(int i) { return base::Sprintf("stop-%d", i); }
};

TEST_P(StopBoundTest, SigtermOnATableLockAndASilentBrokerEndsWithinTheBoundAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker());
  // MySQL ties a table lock to the session that took it, so holder has to stay alive until it runs
  // UNLOCK TABLES further down; closing it earlier would free the waiting statements.
  std::shared_ptr<sql::Pool> holder = Session();
  ASSERT_FALSE(holder->Exec("LOCK TABLES club_member_friends WRITE").err);
  for (int i = 0; i < kDissolves; ++i) {
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"},
                                     {"uuid", Uuid(i)},
                                     {"game_user_id", "7"},
                                     {"club_friends_id", std::to_string(kClub)},
                                     {"reason", "1"},
                                     {"room_number", std::to_string(900 + i)}}));
  }
  // One waiting statement is enough for both parameters, since a single lane may have only one
  // Dissolve in hand. The broker goes down after this point because publishing and fetching the
  // events need it.
  ASSERT_TRUE(Eventually([&] { return Waiting() >= 1; }, kWait)) << Tail(worker_->Stdout());
  ASSERT_FALSE(stack_->kafka().SetBrokerDown(1));

  const auto signalled = Clock::now();
  worker_->Signal(SIGTERM);
  // The wait is longer than the 40 s limit checked below, so a worker that ends after, say, 45 s
  // still yields a measured time and its stderr.
  auto status = worker_->WaitExit(60s);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGTERM:\n" << Tail(worker_->Stderr());
  Report("ms from SIGTERM to exit", ms);
  EXPECT_LE(ms, 40000) << Tail(worker_->Stderr());
  EXPECT_EQ(*status, 0) << Tail(worker_->Stderr());
  ExpectStopLines(worker_->Stderr());
  const auto cut = LinesWith(worker_->Stderr(), "stop: cut short within 38 s: the events in hand");
  EXPECT_EQ(cut.size(), 1u) << Tail(worker_->Stderr());
  EXPECT_TRUE(worker_->Stdout().ends_with("db close success!")) << Tail(worker_->Stdout());
  // Checked while the table is still locked and before the restart, so a row found here could only
  // come from the first worker.
  for (int i = 0; i < kDissolves; ++i) EXPECT_FALSE(HasDissolveRow(Uuid(i))) << "handled under the lock";

  ASSERT_FALSE(holder->Exec("UNLOCK TABLES").err);
  ASSERT_FALSE(stack_->kafka().SetBrokerUp(1));
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(kRestartWait));
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < kDissolves; ++i) {
          if (!HasDissolveRow(Uuid(i))) return false;
        }
        return true;
      },
      60s))
      << Tail(worker_->Stdout());
  for (int i = 0; i < kDissolves; ++i) {
    // HasDissolveRow above shows only that a row exists; the count also catches an event that was
    // handled again after the restart and inserted twice.
    EXPECT_EQ(QueryInt(stack_->db(), "SELECT COUNT(*) FROM game_dissolve_reason WHERE uuid = ?", {Uuid(i)}), 1)
        << Uuid(i);
  }
  const std::vector<std::string> notices = stack_->notices().Read(kDissolves, kWait);
  for (int i = 0; i < kDissolves; ++i) {
    const std::string room = "\"" + std::to_string(900 + i) + "\"";
    size_t n = 0;
    // The comparison adds 0 or 1 per notice, so n is the number of notices that contain the room
    // number, 903 for i = 3. More than one passes: a repeated notice is accepted, a lost one is
    // not.
    for (const std::string& v : notices) n += v.find(std::to_string(900 + i)) != std::string::npos;
    EXPECT_GE(n, 1u) << "no notice for room " << room;
  }
  Report("notices", static_cast<int64_t>(notices.size()));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

INSTANTIATE_TEST_SUITE_P(Lanes, StopBoundTest, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& p) { return base::Sprintf("lanes%d", p.param); });

}  // namespace
}  // namespace roomsub::stopfault
