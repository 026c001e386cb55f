// The worker's effects under faults of the brokers and the database, each
// case run with one lane and with roomsub_lanes=8: a notice counts only once
// delivered (a silent broker makes the Dissolve wait, not lose its notice),
// and each event waiting out a database outage keeps its own attempts and
// the memory of the notice it delivered. The built binary runs as a child
// process against the whole local stack (devkit/workerstack); every test
// owns its stack. Each waits on rows, output lines or published notices,
// and reports what it measured (RecordProperty and a line on standard
// output).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::effects {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;

class EffectsFault : public WorkerTest, public testing::WithParamInterface<int> {
 protected:
  int lanes() const { return GetParam(); }

  void StartEffectsWorker() {
    WorkerOptions options;
    if (lanes() > 1) options.env.push_back(base::Sprintf("roomsub_lanes=%d", lanes()));
    StartWorker(options, &worker_);
  }

  // Statements of the worker waiting on the server whose text starts with
  // `prefix`.
  int64_t Waiting(const std::string& prefix) {
    return QueryInt(stack_->db(),
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE ? AND ID <> "
                    "CONNECTION_ID()",
                    {stack_->database().name(), prefix + "%"});
  }

  // A manager's Dissolve of room `uuid`, whose notice names `room`.
  static Event ManagerDissolve(const std::string& uuid, const std::string& room) {
    return {{"flag", "3"},   {"uuid", uuid},       {"game_user_id", "7"}, {"club_friends_id", std::to_string(kClub)},
            {"reason", "1"}, {"room_number", room}};
  }

  // Notices naming each room, from everything published on the notice topic.
  std::map<std::string, int> NoticesByRoom(const std::vector<std::string>& rooms, size_t at_least) {
    std::map<std::string, int> out;
    const std::vector<std::string> values = stack_->notices().Read(at_least, kWait);
    for (const std::string& room : rooms) {
      const std::string needle = "解散了房间（" + room + "）";
      for (const std::string& v : values) out[room] += v.find(needle) != std::string::npos ? 1 : 0;
    }
    return out;
  }
  int64_t DissolveRows(const std::string& uuid) {
    return QueryInt(stack_->db(), "SELECT COUNT(*) FROM game_dissolve_reason WHERE uuid = ?", {uuid});
  }
};

// Eight manager Dissolves held on a table lock while the broker is made to
// answer nothing for 20 s; the lock is released meanwhile. The notice
// producer cannot be made (no answer within 10 s), so each Dissolve fails
// at its notice and is tried again, with nothing after the notice done; once
// the broker answers again every one ends with at least one notice and
// exactly one row.
TEST_P(EffectsFault, ASilentBrokerDelaysTheNoticesAndLosesNone) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartEffectsWorker());
  std::shared_ptr<sql::Pool> holder = Session();
  ASSERT_FALSE(holder->Exec("LOCK TABLES club_member_friends WRITE").err);
  constexpr int kDissolves = 8;  // rooms of eight different lanes of eight
  std::vector<std::string> uuids, rooms;
  for (int i = 0; i < kDissolves; ++i) {
    uuids.push_back(base::Sprintf("silent-%d", i));
    rooms.push_back(base::Sprintf("70%d", i));
    ASSERT_NO_FATAL_FAILURE(Publish(ManagerDissolve(uuids.back(), rooms.back())));
  }
  // Every lane that got a Dissolve waits on the lock (with one lane: the first).
  ASSERT_TRUE(Eventually([&] { return Waiting("SELECT") >= 1; }, kWait)) << Tail(worker_->Stdout());
  const auto silent = Clock::now();
  ASSERT_FALSE(stack_->kafka().SetBrokerRtt(1, 20000));
  ASSERT_FALSE(holder->Exec("UNLOCK TABLES").err);
  // The Dissolves meet the silent broker: no producer within 10 s.
  ASSERT_TRUE(worker_->WaitStderr("kafak producer create fail. err: ", 30s)) << Tail(worker_->Stderr());
  ASSERT_TRUE(worker_->WaitStdout("waits for its notice, attempt 1 failed (connection)", kWait))
      << Tail(worker_->Stdout());
  for (const std::string& uuid : uuids) EXPECT_EQ(DissolveRows(uuid), 0) << uuid << ": stored without its notice";
  std::this_thread::sleep_until(silent + 20s);  // the length of the silence, not a wait for a state
  ASSERT_FALSE(stack_->kafka().SetBrokerRtt(1, 0));

  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& uuid : uuids) {
          if (DissolveRows(uuid) == 0) return false;
        }
        return true;
      },
      90s))
      << Tail(worker_->Stdout()) << Tail(worker_->Stderr());
  const int64_t rows_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent).count();
  const auto notices = NoticesByRoom(rooms, kDissolves);
  int64_t total = 0;
  for (int i = 0; i < kDissolves; ++i) {
    SCOPED_TRACE(uuids[i]);
    EXPECT_GE(notices.at(rooms[i]), 1) << "a Dissolve lost its notice";
    EXPECT_EQ(DissolveRows(uuids[i]), 1);
    total += notices.at(rooms[i]);
  }
  Report("notices", total);
  Report("creation_failures", static_cast<int64_t>(LinesWith(worker_->Stderr(), "kafak producer create fail").size()));
  Report("silence_to_rows_ms", rows_ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// Manager Dissolves on three partitions: the first ones deliver their
// notices and wait on a table lock for their inserts, then the database
// goes down for five seconds. Every waiting event keeps its own attempts
// (the probe's warnings count 1, 2, 3 with growing waits, the others wait
// behind it) and remembers its delivered notice, so that no notice is sent
// twice although the events' attempts take turns.
TEST_P(EffectsFault, EventsOfThreePartitionsWaitOutAnOutageEachWithItsOwnAttempts) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 3, .private_mysql = true}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartEffectsWorker());
  std::shared_ptr<sql::Pool> holder = Session();
  ASSERT_FALSE(holder->Exec("LOCK TABLES game_dissolve_reason WRITE").err);
  // The three rooms go to three different lanes of eight.
  std::vector<std::string> uuids, rooms;
  for (int p = 0; p < 3; ++p) {
    uuids.push_back(base::Sprintf("outage-p%d", p));
    rooms.push_back(base::Sprintf("80%d", p));
    ASSERT_NO_FATAL_FAILURE(Publish(ManagerDissolve(uuids.back(), rooms.back()), p));
  }
  // With one lane the first Dissolve holds the loop on its insert; with
  // lanes all three do.
  const int64_t held = lanes() > 1 ? 3 : 1;
  ASSERT_TRUE(Eventually([&] { return Waiting("INSERT INTO game_dissolve_reason") >= held; }, kWait))
      << Tail(worker_->Stdout());
  ASSERT_EQ(stack_->notices().Read(held, kWait).size(), static_cast<size_t>(held));
  const auto down = Clock::now();
  ASSERT_FALSE(stack_->private_server()->Stop());
  ASSERT_TRUE(worker_->WaitStdout("attempt 3 failed", kWait)) << Tail(worker_->Stdout());
  std::this_thread::sleep_until(down + 5s);  // the length of the outage, not a wait for a state
  ASSERT_FALSE(stack_->private_server()->Restart());
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& uuid : uuids) {
          if (DissolveRows(uuid) == 0) return false;
        }
        return true;
      },
      60s))
      << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  EXPECT_EQ(published.value, 3) << "a notice was sent twice, or lost";
  const auto notices = NoticesByRoom(rooms, 3);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(uuids[p]);
    EXPECT_EQ(notices.at(rooms[p]), 1);
    EXPECT_EQ(DissolveRows(uuids[p]), 1);
  }

  // Per event its attempts in order, each with its wait: 1, 2, 3... and
  // 100, 200, 400... ms; an event's warnings are never reset by another's.
  const std::regex line(
      R"(event family_game\[(\d)\] offset (\d+) waits for the database, attempt (\d+) failed \(\w+\): .*; next in (\d+) ms)");
  std::map<std::string, std::vector<std::pair<int, int>>> attempts;  // "p/offset" -> (attempt, wait)
  for (const std::string& l : LinesWith(worker_->Stdout(), "waits for the database")) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    attempts[m[1].str() + "/" + m[2].str()].push_back({std::stoi(m[3].str()), std::stoi(m[4].str())});
  }
  ASSERT_FALSE(attempts.empty()) << Tail(worker_->Stdout());
  size_t longest = 0, retried = 0;
  for (const auto& [event, seq] : attempts) {
    retried += seq.size() > 1 ? 1 : 0;
    SCOPED_TRACE(event);
    for (size_t i = 0; i < seq.size(); ++i) {
      EXPECT_EQ(seq[i].first, static_cast<int>(i) + 1) << "the attempts of one event restarted";
      if (i > 0) {
        EXPECT_GE(seq[i].second, seq[i - 1].second) << "a wait shrank";
      }
    }
    longest = std::max(longest, seq.size());
  }
  EXPECT_GE(longest, 3u);
  // The outage is waited out once: one event probes it, the others wait
  // behind it (with one lane they never meet it at all).
  EXPECT_EQ(retried, 1u) << Tail(worker_->Stdout());
  EXPECT_LE(attempts.size(), static_cast<size_t>(held));
  Report("events_waiting", static_cast<int64_t>(attempts.size()));
  Report("most_attempts", static_cast<int64_t>(longest));
  Report("notices", published.value);
}

INSTANTIATE_TEST_SUITE_P(Lanes, EffectsFault, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& p) { return base::Sprintf("lanes%d", p.param); });

}  // namespace
}  // namespace roomsub::effects
