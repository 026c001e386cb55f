// The worker with roomsub_lanes=8 on the whole local stack: each room's
// events keep their order although rooms run in parallel, and a SIGKILL in
// the middle of a stream, a database outage, and a SIGINT with a restart
// lose nothing. The built binary runs as a child process; every test owns
// its stack. Each test reports what it measured (RecordProperty and a line
// on standard output).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::lanes {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLanes = 8;

// One room of a stream: its partition and the events it gets, in order.
struct Room {
  std::string uuid;
  int32_t partition;
  std::vector<Event> events;
};

// The state a room's row must end in after its events, and whether it has
// a dissolve row.
struct Outcome {
  std::string type;
  bool dissolved;
};

class LanesTest : public WorkerTest {
 protected:
  void StartLanesWorker(std::unique_ptr<Worker>* into, std::chrono::milliseconds timeout = kStartWait) {
    WorkerOptions options;
    options.env.push_back(base::Sprintf("roomsub_lanes=%d", kLanes));
    StartWorker(options, into, timeout);
  }

  // Publishes the rooms' events interleaved: in each partition, a room's
  // events are separated by the events of the rooms next to it, so that
  // rooms of different lanes run side by side. A thread of its own does
  // it, `per_second` events a second (0: as fast as it goes).
  void StartPublishing(const std::vector<Room>& rooms, int per_second = 0) {
    auto p = devkit::kafka::Publisher::Connect(stack_->bootstrap(), {{"linger.ms", "5"}});
    ASSERT_FALSE(p.err) << p.err.text();
    publisher_ = std::move(p.value);
    publishing_ = std::jthread([this, &rooms, per_second](std::stop_token st) {
      const auto start = Clock::now();
      int64_t sent = 0;
      constexpr size_t kWindow = 3;  // rooms whose events are interleaved
      for (size_t first = 0; first < rooms.size() && !st.stop_requested(); first += kWindow) {
        const size_t end = std::min(rooms.size(), first + kWindow);
        for (size_t step = 0;; ++step) {
          bool any = false;
          for (size_t r = first; r < end; ++r) {
            if (step >= rooms[r].events.size()) continue;
            any = true;
            if (publisher_->Enqueue(Stack::kFamilyGame, Json(rooms[r].events[step]), rooms[r].partition)) {
              publish_failed_ = true;
            }
            ++sent;
          }
          if (!any) break;
        }
        if (per_second > 0) {
          const auto due = start + std::chrono::microseconds(sent * 1'000'000 / per_second);
          if (Clock::now() < due) {
            if (publisher_->Flush()) publish_failed_ = true;
            std::this_thread::sleep_until(due);
          }
        }
      }
      if (publisher_->Flush()) publish_failed_ = true;
      published_ = sent;
    });
  }
  bool FinishPublishing() {
    if (publishing_.joinable()) publishing_.join();
    return !publish_failed_;
  }

  // `n` rooms over `partitions` partitions: each a CreateRoom, then a
  // Confirm or a Refund, and every fifth a Dissolve after that.
  static std::vector<Room> Rooms(const std::string& tag, int n, int partitions) {
    std::vector<Room> rooms;
    for (int i = 0; i < n; ++i) {
      Room r{base::Sprintf("%s-%05d", tag, i), i % partitions, {}};
      r.events.push_back({{"flag", "2"}, {"uuid", r.uuid}, {"count", "1"}, {"club_friends_id", "5"}});
      r.events.push_back({{"flag", i % 3 == 2 ? "4" : "1"}, {"uuid", r.uuid}});
      if (i % 5 == 0) {
        r.events.push_back({{"flag", "3"}, {"uuid", r.uuid}, {"reason", "1"}, {"room_number", r.uuid}});
      }
      rooms.push_back(std::move(r));
    }
    return rooms;
  }
  static Outcome Want(const Room& r) { return {r.events[1].at("flag") == "1" ? "1" : "-1", r.events.size() > 2}; }
  static std::vector<int64_t> EventsPerPartition(const std::vector<Room>& rooms, int partitions) {
    std::vector<int64_t> n(partitions, 0);
    for (const Room& r : rooms) n[r.partition] += static_cast<int64_t>(r.events.size());
    return n;
  }

  // Per uuid of the tag: the types of its rows (in row order) and its
  // dissolve rows.
  struct Rows {
    std::vector<std::string> types;
    int64_t dissolves = 0;
  };
  std::map<std::string, Rows> RowsOf(const std::string& tag) {
    std::map<std::string, Rows> out;
    auto rows =
        stack_->db().Query("SELECT uuid, type FROM pre_authorization_info WHERE uuid LIKE ? ORDER BY id", {tag + "-%"});
    if (!rows.err) {
      while (rows.value.Next()) out[rows.value.Values()[0].Text()].types.push_back(rows.value.Values()[1].Text());
      (void)rows.value.Close();
    }
    auto d = stack_->db().Query("SELECT uuid, COUNT(*) FROM game_dissolve_reason WHERE uuid LIKE ? GROUP BY uuid",
                                {tag + "-%"});
    if (!d.err) {
      while (d.value.Next()) out[d.value.Values()[0].Text()].dissolves = std::stoll(d.value.Values()[1].Text());
      (void)d.value.Close();
    }
    return out;
  }

  // The offsets group "roomsub" has committed, per partition (0 before the
  // first commit, -2 when the brokers could not be asked).
  std::vector<int64_t> Committed(int partitions) {
    std::vector<int64_t> out;
    for (int p = 0; p < partitions; ++p) {
      auto c = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, p);
      out.push_back(c.err ? -2 : std::max<int64_t>(c.value, 0));
    }
    return out;
  }
  // Rooms of the tag whose every row is in its final state and, where due,
  // dissolved: the stream is through once this reaches the room count.
  int64_t RoomsDone(const std::vector<Room>& rooms, const std::string& tag) {
    auto rows = RowsOf(tag);
    int64_t done = 0;
    for (const Room& r : rooms) {
      auto it = rows.find(r.uuid);
      if (it == rows.end()) continue;
      const Outcome want = Want(r);
      bool ok = !it->second.types.empty() && (it->second.dissolves > 0) == want.dissolved;
      for (const std::string& t : it->second.types) ok = ok && t == want.type;
      done += ok;
    }
    return done;
  }

  // Every room in the state its last event gives: all of its rows (a room
  // handled again after a crash or a stop may have two) at the type of its
  // Confirm or Refund, never left at 0, and dissolved where due. Returns
  // the rows written more than once.
  int64_t ExpectEveryRoomInItsFinalState(const std::vector<Room>& rooms, const std::string& tag) {
    auto rows = RowsOf(tag);
    int64_t extra = 0;
    EXPECT_EQ(rows.size(), rooms.size());
    for (const Room& r : rooms) {
      SCOPED_TRACE(r.uuid);
      const Rows& got = rows[r.uuid];
      const Outcome want = Want(r);
      EXPECT_FALSE(got.types.empty()) << "room lost";
      for (const std::string& t : got.types) EXPECT_EQ(t, want.type) << "a row not in its last event's state";
      EXPECT_EQ(got.dissolves > 0, want.dissolved);
      extra += static_cast<int64_t>(got.types.size()) - 1 + std::max<int64_t>(got.dissolves - 1, 0);
    }
    return extra;
  }

  std::unique_ptr<devkit::kafka::Publisher> publisher_;
  std::jthread publishing_;
  std::atomic<bool> publish_failed_{false};
  std::atomic<int64_t> published_{0};
};

// 5,000 rooms over six partitions, their events interleaved: every row ends
// in the state of its room's last event, every Confirm and Refund found the
// row its CreateRoom made (none is left at type 0), every due dissolve row
// is there, and no line reports an error.
TEST_F(LanesTest, EveryRoomEndsInItsLastEventsState) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 6}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&worker_));
  const std::vector<Room> rooms = Rooms("order", 5000, 6);
  const auto start = Clock::now();
  StartPublishing(rooms);
  ASSERT_TRUE(FinishPublishing()) << "publishing failed";
  const std::vector<int64_t> ends = EventsPerPartition(rooms, 6);
  ASSERT_TRUE(Eventually([&] { return Committed(6) == ends; }, 120s)) << testing::PrintToString(Committed(6)) << "\n"
                                                                      << Tail(worker_->Stdout());
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(ExpectEveryRoomInItsFinalState(rooms, "order"), 0) << "an event was handled twice";
  EXPECT_EQ(QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE type = 0"), 0);
  EXPECT_TRUE(LinesWith(worker_->Stdout(), "[ERR]").empty()) << Tail(worker_->Stdout());
  EXPECT_EQ(LinesWith(worker_->Stdout(), "kafka consumer rebalance:").size(), 1u) << "the member rejoined";
  Report("events", published_);
  Report("first_event_to_all_committed_ms", ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// SIGKILL in the middle of a stream, then a new worker (also with lanes):
// no room is lost and every room ends in its last event's state. Events
// finished above their partition's lowest unfinished one were not
// committed and are handled again (each such CreateRoom writes a second
// row); never more than were handled past the commit.
TEST_F(LanesTest, SigkillMidStreamLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 4}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&worker_));
  const std::vector<Room> rooms = Rooms("kill", 6000, 4);
  StartPublishing(rooms, 4000);
  auto rows = [&] { return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info"); };
  ASSERT_TRUE(Eventually([&] { return rows() >= 2000; }, 90s)) << Tail(worker_->Stdout());
  worker_->Signal(SIGKILL);
  ASSERT_EQ(worker_->WaitExit(kWait), std::optional<int>(-1));
  const int64_t at_kill = rows();
  const std::vector<int64_t> committed = Committed(4);

  std::unique_ptr<Worker> second;
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&second, kRestartWait));
  ASSERT_TRUE(FinishPublishing()) << "publishing failed";
  const std::vector<int64_t> ends = EventsPerPartition(rooms, 4);
  ASSERT_TRUE(Eventually([&] { return Committed(4) == ends && RoomsDone(rooms, "kill") == 6000; }, 120s))
      << testing::PrintToString(Committed(4)) << " rooms done " << RoomsDone(rooms, "kill") << "\n"
      << Tail(second->Stdout());
  const int64_t extra = ExpectEveryRoomInItsFinalState(rooms, "kill");
  int64_t behind = 0;  // events past the commit at the kill, an upper bound of what ran twice
  for (int p = 0; p < 4; ++p) behind += ends[p] - committed[p];
  EXPECT_LE(extra, behind);
  Report("rows_at_kill", at_kill);
  Report("rows_written_twice", extra);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));
}

// MariaDB down for five seconds in the middle of a stream: every lane waits
// its room out, the member stays in its group, and once the server is back
// every room ends in its last event's state. At most one statement per
// lane can have run without its answer arriving (and its event then ran
// again).
TEST_F(LanesTest, DatabaseOutageLosesNothingAndKeepsTheMembership) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 4, .private_mysql = true}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&worker_));
  const size_t out_before = worker_->Stdout().size();
  const std::vector<Room> rooms = Rooms("outage", 3000, 4);
  StartPublishing(rooms, 500);
  auto rows = [&] { return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info"); };
  ASSERT_TRUE(Eventually([&] { return rows() >= 300; }, 60s)) << Tail(worker_->Stdout());
  const size_t errors_before = Count(worker_->Stdout(), "[ERR]");
  const auto down = Clock::now();
  ASSERT_FALSE(stack_->private_server()->Stop());
  ASSERT_TRUE(worker_->WaitFor(
      [&](const std::string& out, const std::string&) { return Count(out, "[ERR]") >= errors_before + 3; }, kWait))
      << Tail(worker_->Stdout());
  std::this_thread::sleep_until(down + 5s);  // the length of the outage, not a wait for a state
  ASSERT_FALSE(stack_->private_server()->Restart());
  ASSERT_TRUE(FinishPublishing()) << "publishing failed";
  const std::vector<int64_t> ends = EventsPerPartition(rooms, 4);
  ASSERT_TRUE(Eventually([&] { return Committed(4) == ends && RoomsDone(rooms, "outage") == 3000; }, 120s))
      << testing::PrintToString(Committed(4)) << " rooms done " << RoomsDone(rooms, "outage") << "\n"
      << Tail(worker_->Stdout());
  const int64_t extra = ExpectEveryRoomInItsFinalState(rooms, "outage");
  EXPECT_LE(extra, kLanes) << "rows written twice";
  const std::string after = worker_->Stdout().substr(out_before);
  EXPECT_EQ(Count(worker_->Stdout(), "kafka consumer rebalance:"), 1u) << "the worker rejoined its group";
  EXPECT_TRUE(LinesWith(after, "kafka consumer error").empty()) << Tail(after);
  Report("outage_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down).count());
  Report("rows_written_twice", extra);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// SIGINT in the middle of a stream: the stop finishes each lane's event in
// hand and commits, per partition, up to the lowest event not finished;
// queued events are left for the restart. A new worker then handles the
// rest: nothing is lost, and only events finished above a partition's
// lowest unfinished one at the stop are handled twice.
TEST_F(LanesTest, SigintThenRestartLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 4}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&worker_));
  const std::vector<Room> rooms = Rooms("int", 4000, 4);
  StartPublishing(rooms, 3000);
  auto rows = [&] { return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info"); };
  ASSERT_TRUE(Eventually([&] { return rows() >= 1000; }, 60s)) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  const int64_t at_stop = rows();
  const std::vector<int64_t> committed = Committed(4);
  const std::vector<int64_t> ends = EventsPerPartition(rooms, 4);
  int64_t committed_all = 0;
  for (int p = 0; p < 4; ++p) {
    EXPECT_GT(committed[p], 0) << "partition " << p << ": the stop committed nothing";
    committed_all += committed[p];
  }

  std::unique_ptr<Worker> second;
  ASSERT_NO_FATAL_FAILURE(StartLanesWorker(&second, kRestartWait));
  ASSERT_TRUE(FinishPublishing()) << "publishing failed";
  ASSERT_TRUE(Eventually([&] { return Committed(4) == ends && RoomsDone(rooms, "int") == 4000; }, 120s))
      << testing::PrintToString(Committed(4)) << " rooms done " << RoomsDone(rooms, "int") << "\n"
      << Tail(second->Stdout());
  const int64_t extra = ExpectEveryRoomInItsFinalState(rooms, "int");
  // At most the lanes' queues' worth of finished events lay above the
  // lowest unfinished ones (the back-pressure bound of a partition).
  EXPECT_LE(extra, 4 * 1000);
  Report("events_committed_at_stop", committed_all);
  Report("rows_at_stop", at_stop);
  Report("rows_written_twice", extra);
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));
}

}  // namespace
}  // namespace roomsub::lanes
