// The worker under faults: killed or interrupted in the middle of a stream,
// its database, configuration server or log service down for a while, a
// second member of its group leaving, and its output checked for secrets
// through a whole run. The built binary runs as a child process against the
// whole local stack (devkit/workerstack); every test owns its stack, so the
// cases may run in parallel. Each waits on rows, output lines or committed
// offsets, and measures what it reports (RecordProperty and a line on
// standard output).
#include <signal.h>
#include <sys/stat.h>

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
#include "platform/base/testing/free_port.h"
#include "platform/metrics/listener/testing/http_get.h"

namespace roomsub::fault {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A stream of rooms over the partitions of the family-game topic: room k of
// partition p is "<tag>-p<p>-<k>", its CreateRoom and then its Confirm on
// that partition, so at offsets 2k and 2k+1 when the partition holds
// nothing else. With `dissolve_every` n > 0 every n-th room (k % n == 0) is
// then dissolved by the manager (7) of club 5, whose notice names the room.
// A thread of its own publishes the rooms, partitions in turn, at a steady
// pace, through a producer of its own.
class RoomStream {
 public:
  RoomStream(Stack& stack, std::string tag, int partitions, int rooms_per_partition, int rooms_per_second,
             int dissolve_every = 0)
      : stack_(stack),
        tag_(std::move(tag)),
        partitions_(partitions),
        per_partition_(rooms_per_partition),
        rate_(rooms_per_second),
        dissolve_every_(dissolve_every) {}
  ~RoomStream() { Stop(); }

  base::Error Start() {
    auto p = devkit::kafka::Publisher::Connect(stack_.bootstrap(), {{"linger.ms", "5"}});
    if (p.err) return p.err;
    publisher_ = std::move(p.value);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    return {};
  }
  // Waits until every room is published; false when publishing failed.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  int rooms() const { return partitions_ * per_partition_; }
  int per_partition() const { return per_partition_; }
  bool Dissolved(int k) const { return dissolve_every_ > 0 && k % dissolve_every_ == 0; }
  // Dissolved rooms per partition, and events per partition.
  int dissolves_per_partition() const {
    return dissolve_every_ > 0 ? (per_partition_ + dissolve_every_ - 1) / dissolve_every_ : 0;
  }
  int events_per_partition() const { return 2 * per_partition_ + dissolves_per_partition(); }
  std::string Prefix(int p) const { return base::Sprintf("%s-p%d-", tag_, p); }
  std::string Uuid(int p, int k) const { return Prefix(p) + std::to_string(k); }

  // Events of partition p handled so far, while none was handled twice:
  // its rows (CreateRoom), its rows marked used (Confirm) and its dissolve
  // rows (Dissolve).
  int64_t Handled(sql::Pool& db, int p) const {
    return QueryInt(db, "SELECT COUNT(*) + COALESCE(SUM(type = 1), 0) FROM pre_authorization_info WHERE uuid LIKE ?",
                    {Prefix(p) + "%"}) +
           QueryInt(db, "SELECT COUNT(*) FROM game_dissolve_reason WHERE uuid LIKE ?", {Prefix(p) + "%"});
  }

 private:
  void Run(std::stop_token st) {
    const auto start = Clock::now();
    for (int k = 0; k < per_partition_ && !st.stop_requested(); ++k) {
      for (int p = 0; p < partitions_; ++p) {
        const std::string uuid = Uuid(p, k);
        if (publisher_->Enqueue(Stack::kFamilyGame, Json({{"flag", "2"}, {"uuid", uuid}, {"count", "1"}}), p) ||
            publisher_->Enqueue(Stack::kFamilyGame, Json({{"flag", "1"}, {"uuid", uuid}}), p)) {
          failed_ = true;
        }
        if (Dissolved(k) && publisher_->Enqueue(Stack::kFamilyGame,
                                                Json({{"flag", "3"},
                                                      {"uuid", uuid},
                                                      {"game_user_id", "7"},
                                                      {"club_friends_id", "5"},
                                                      {"reason", "1"},
                                                      {"room_number", uuid}}),
                                                p)) {
          failed_ = true;
        }
      }
      const int sent = (k + 1) * partitions_;
      // The pace of the stream: room n is due at n / rate seconds.
      const auto due = start + std::chrono::microseconds(int64_t{sent} * 1'000'000 / rate_);
      if (Clock::now() < due) {
        if (publisher_->Flush()) failed_ = true;
        std::this_thread::sleep_until(due);
      }
    }
    if (publisher_->Flush()) failed_ = true;
  }

  Stack& stack_;
  const std::string tag_;
  const int partitions_, per_partition_, rate_, dissolve_every_;
  std::unique_ptr<devkit::kafka::Publisher> publisher_;
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

class WorkerFault : public WorkerTest {
 protected:
  // The offset group "roomsub" resumes partition p from: 0 before its first
  // commit, -2 when the brokers could not be asked.
  int64_t Committed1(int p) {
    auto c = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, p);
    return c.err ? -2 : std::max<int64_t>(c.value, 0);
  }
  std::vector<int64_t> Committed(int partitions) {
    std::vector<int64_t> out;
    for (int p = 0; p < partitions; ++p) out.push_back(Committed1(p));
    return out;
  }
  bool AllCommitted(int partitions, int64_t offset) {
    for (int p = 0; p < partitions; ++p) {
      if (Committed1(p) != offset) return false;
    }
    return true;
  }

  // Statements of a worker still running on the server (a killed worker's
  // last one may still be executing).
  int64_t BusyConnections() {
    return QueryInt(stack_->db(),
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND COMMAND <> 'Sleep' AND ID "
                    "<> CONNECTION_ID()",
                    {stack_->database().name()});
  }

  // uuid -> (rows, rows not marked used) of the stream's rooms.
  std::map<std::string, std::pair<int64_t, int64_t>> RoomRows(const std::string& tag) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    auto rows = stack_->db().Query(
        "SELECT uuid, COUNT(*), SUM(type <> 1) FROM pre_authorization_info WHERE uuid LIKE ? GROUP BY uuid",
        {tag + "-%"});
    if (rows.err) return out;
    while (rows.value.Next()) {
      auto v = rows.value.Values();
      out[v[0].Text()] = {std::stoll(v[1].Text()), std::stoll(v[2].Text())};
    }
    (void)rows.value.Close();
    return out;
  }
  int64_t ConfirmedRooms(const std::string& tag) {
    return QueryInt(stack_->db(),
                    "SELECT COUNT(DISTINCT uuid) FROM pre_authorization_info WHERE uuid LIKE ? AND type = 1",
                    {tag + "-%"});
  }

  // Log-service entries by their uuid member, as the sink received them.
  std::map<std::string, int> SinkUuids() {
    std::map<std::string, int> seen;
    for (const auto& e : stack_->sink().entries()) {
      for (const auto& [k, v] : e.contents) {
        if (k == "uuid") seen[v]++;
      }
    }
    return seen;
  }

  // Creates rooms tag-0 .. tag-(n-1) and confirms them; waits until all are
  // marked used.
  void ConfirmRooms(const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string uuid = base::Sprintf("%s-%d", tag, i);
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", uuid}}));
    }
    ASSERT_TRUE(Eventually([&] { return ConfirmedRooms(tag) == n; }, kWait)) << Tail(worker_->Stdout());
  }
};

constexpr int kPartitions = 4;

// SIGKILL in the middle of a 20,000-event stream (8,000 rooms over four
// partitions: CreateRoom and Confirm each, and every second room dissolved
// by the club's manager), then a new worker. The events the first worker
// had handled past its last commit are handed over again; they may have
// been handled, so each CreateRoom and Dissolve first looks for its row: no
// row is lost or written twice, no notice is lost and only the one of the
// Dissolve in hand at the kill can be sent twice, and every
// confirmed game reaches the log service at least once (a Confirm's offset
// is committed only once its entry was delivered, so an entry held when the
// process died is sent again; the duplicates are counted).
TEST_F(WorkerFault, SigkillMidStreamLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  RoomStream stream(*stack_, "kill", kPartitions, 2000, 1200, /*dissolve_every=*/2);
  ASSERT_EQ(stream.events_per_partition() * kPartitions, 20000);
  ASSERT_FALSE(stream.Start());

  auto rows = [&] { return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info"); };
  ASSERT_TRUE(Eventually([&] { return rows() >= stream.rooms() * 2 / 5; }, 90s)) << Tail(worker_->Stdout());
  worker_->Signal(SIGKILL);
  ASSERT_EQ(worker_->WaitExit(kWait), std::optional<int>(-1));
  ASSERT_TRUE(Eventually([&] { return BusyConnections() == 0; }, kWait));

  // What the first worker had handled, and where the group resumes.
  const std::vector<int64_t> committed = Committed(kPartitions);
  int64_t redelivered = 0;
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t handled = stream.Handled(stack_->db(), p);
    ASSERT_GE(committed[p], 0) << "partition " << p;
    ASSERT_LE(committed[p], handled) << "partition " << p << ": committed past what was handled";
    redelivered += handled - committed[p];
  }
  const int64_t at_kill = rows();

  const auto restart = Clock::now();
  std::unique_ptr<Worker> second;
  ASSERT_NO_FATAL_FAILURE(StartWorker(WorkerOptions{}, &second, kRestartWait));
  const int64_t rejoin_ms = MillisSince(restart);
  ASSERT_TRUE(stream.Finish()) << "publishing failed";
  ASSERT_TRUE(Eventually(
      [&] {
        return ConfirmedRooms("kill") == stream.rooms() && AllCommitted(kPartitions, stream.events_per_partition());
      },
      120s))
      << "confirmed " << ConfirmedRooms("kill") << " of " << stream.rooms() << "\n"
      << Tail(second->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));

  // Rows: one per room, marked used; one dissolve row per dissolved room.
  auto by_uuid = RoomRows("kill");
  const int64_t dissolved_rooms = int64_t{stream.dissolves_per_partition()} * kPartitions;
  int64_t lost = 0, doubled = 0;
  for (int p = 0; p < kPartitions; ++p) {
    for (int k = 0; k < stream.per_partition(); ++k) {
      auto it = by_uuid.find(stream.Uuid(p, k));
      if (it == by_uuid.end()) {
        ++lost;
        continue;
      }
      doubled += it->second.first - 1;
      EXPECT_EQ(it->second.second, 0) << stream.Uuid(p, k) << " not marked used";
    }
  }
  const int64_t reason_rows =
      QueryInt(stack_->db(), "SELECT COUNT(*) FROM game_dissolve_reason WHERE uuid LIKE 'kill-%'");
  const int64_t reason_uuids =
      QueryInt(stack_->db(), "SELECT COUNT(DISTINCT uuid) FROM game_dissolve_reason WHERE uuid LIKE 'kill-%'");
  lost += dissolved_rooms - reason_uuids;
  doubled += reason_rows - reason_uuids;

  // Notices: one per dissolved room (each names its room).
  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  std::vector<std::string> notices = stack_->notices().Read(static_cast<size_t>(published.value), kWait);
  ASSERT_EQ(static_cast<int64_t>(notices.size()), published.value);
  std::map<std::string, int> notice_count;
  for (const std::string& n : notices) notice_count[n]++;
  const int64_t duplicate_notices = published.value - static_cast<int64_t>(notice_count.size());
  const int64_t missing_notices = dissolved_rooms - static_cast<int64_t>(notice_count.size());

  // Log-service entries: at least one per confirmed game.
  std::map<std::string, int> entries = SinkUuids();
  int64_t unshipped = 0, duplicate_entries = 0;
  for (int p = 0; p < kPartitions; ++p) {
    for (int k = 0; k < stream.per_partition(); ++k) {
      const int n = entries["Orbly" + stream.Uuid(p, k)];
      if (n == 0) ++unshipped;
      if (n > 1) duplicate_entries += n - 1;
    }
  }
  Report("rows_at_kill", at_kill);
  Report("redelivered_events", redelivered);
  Report("lost_rows", lost);
  Report("duplicate_rows", doubled);
  Report("notices", published.value);
  Report("duplicate_notices", duplicate_notices);
  Report("missing_notices", missing_notices);
  Report("sink_entries", stack_->sink().entry_count());
  Report("games_without_entry", unshipped);
  Report("duplicate_entries", duplicate_entries);
  Report("restart_to_assignment_ms", rejoin_ms);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  // The notice goes out before the row is inserted; a kill that falls after
  // the broker took the notice and before the insert went through leaves
  // no row, so the redelivered Dissolve sends its notice again. Only the
  // one event in hand at the kill can be caught so.
  EXPECT_LE(duplicate_notices, 1);
  EXPECT_EQ(missing_notices, 0);
  EXPECT_EQ(unshipped, 0);
}

// SIGINT (or SIGTERM, which starts the same stop) in the middle of a stream,
// then a new worker: the stop finishes the event in hand, delivers the held
// log-service entries and commits every handled event, so the group resumes
// exactly after them; no event is lost and none handled twice.
class StopSignal : public WorkerFault, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, MidStreamThenRestartHandlesEveryEventOnce) {
  const int sig = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions}));
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  RoomStream stream(*stack_, "int", kPartitions, 750, 1000);
  ASSERT_FALSE(stream.Start());

  auto rows = [&] { return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info"); };
  ASSERT_TRUE(Eventually([&] { return rows() >= stream.rooms() / 3; }, 60s)) << Tail(worker_->Stdout());
  const auto stop = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*worker_, sig));
  const int64_t stop_ms = MillisSince(stop);

  const std::vector<int64_t> committed = Committed(kPartitions);
  int64_t at_stop = 0;
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t handled = stream.Handled(stack_->db(), p);
    EXPECT_EQ(committed[p], handled) << "partition " << p << ": the stop committed other than what was handled";
    at_stop += handled;
  }
  ASSERT_NE(at_stop, 2 * stream.rooms()) << "the stop came after the stream";
  // Every game confirmed before the stop was delivered before the exit.
  const int64_t confirmed_at_stop = ConfirmedRooms("int");
  const int64_t entries_at_stop = static_cast<int64_t>(SinkUuids().size());
  EXPECT_EQ(entries_at_stop, confirmed_at_stop);

  const auto restart = Clock::now();
  std::unique_ptr<Worker> second;
  ASSERT_NO_FATAL_FAILURE(StartWorker(WorkerOptions{}, &second, kRestartWait));
  const int64_t rejoin_ms = MillisSince(restart);
  ASSERT_TRUE(stream.Finish()) << "publishing failed";
  ASSERT_TRUE(Eventually(
      [&] { return ConfirmedRooms("int") == stream.rooms() && AllCommitted(kPartitions, 2 * stream.per_partition()); },
      90s))
      << "confirmed " << ConfirmedRooms("int") << " of " << stream.rooms() << "\n"
      << Tail(second->Stdout());
  EXPECT_EQ(rows(), stream.rooms()) << "a CreateRoom was handled twice";
  for (const auto& [uuid, r] : RoomRows("int")) {
    EXPECT_EQ(r.first, 1) << uuid;
    EXPECT_EQ(r.second, 0) << uuid;
  }
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second, sig));
  int64_t duplicate_entries = 0;
  for (const auto& [uuid, n] : SinkUuids()) duplicate_entries += n - 1;
  EXPECT_EQ(static_cast<int64_t>(SinkUuids().size()), stream.rooms());
  EXPECT_EQ(duplicate_entries, 0) << "a Confirm was handled twice";
  Report("events_handled_before_stop", at_stop);
  Report("entries_delivered_before_exit", entries_at_stop);
  Report("stop_ms", stop_ms);
  Report("sink_entries", stack_->sink().entry_count());
  Report("duplicate_entries", duplicate_entries);
  Report("restart_to_assignment_ms", rejoin_ms);
}

INSTANTIATE_TEST_SUITE_P(WorkerFault, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) { return i.param == SIGINT ? "Sigint" : "Sigterm"; });

// A row lock held for 10 s over a Confirm's row by another session, with a
// lock-wait time-out of 2 s: the Confirm waits for the database (a warning
// line per failed attempt, an info line once it goes through), and nothing
// is shipped before the row is marked used: exactly one log-service entry,
// and the row ends with type 1.
TEST_F(WorkerFault, RowLockOverAConfirmShipsOneEntry) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.private_mysql = true}));
  // Every new session, the worker's among them, waits 2 s for a row lock.
  ASSERT_FALSE(stack_->db().Exec("SET GLOBAL innodb_lock_wait_timeout = 2").err);
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "locked"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("locked").empty(); }, kWait)) << Tail(worker_->Stdout());

  std::shared_ptr<sql::Pool> holder = Session();
  ASSERT_FALSE(holder->Exec("BEGIN").err);
  ASSERT_FALSE(holder->Exec("UPDATE pre_authorization_info SET count = count WHERE uuid = ?", {"locked"}).err);
  const auto locked = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "locked"}}));
  ASSERT_TRUE(worker_->WaitStdout("waits for the database", kWait)) << Tail(worker_->Stdout());
  std::this_thread::sleep_until(locked + 10s);  // the length of the lock: the fault itself
  ASSERT_FALSE(holder->Exec("COMMIT").err);
  ASSERT_TRUE(worker_->WaitStdout("went through the database", kWait)) << Tail(worker_->Stdout());
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  const int64_t through_ms = MillisSince(locked);
  // The stop delivers whatever is still held: anything shipped twice shows.
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  const std::string out = worker_->Stdout();
  const auto waits = LinesWith(out, "waits for the database");
  for (const auto& line : waits) {
    EXPECT_NE(line.find("[WRN]"), std::string::npos) << line;
    EXPECT_NE(line.find("(transient): Lock wait timeout exceeded"), std::string::npos) << line;
  }
  EXPECT_EQ(Preauth("locked")["type"], "1");
  EXPECT_EQ(SinkUuids()["Orblylocked"], 1);
  EXPECT_EQ(stack_->sink().entry_count(), 1);
  Report("failed_attempts", static_cast<int64_t>(waits.size()));
  Report("lock_to_through_ms", through_ms);
  Report("sink_entries", stack_->sink().entry_count());
  Report("row_type", std::stoll(Preauth("locked")["type"]));
}

// The worker's session killed after a manager Dissolve sent its notice and
// while its insert waits (another session holds the table locked): the
// insert fails at the connection level, the event is handled again, looks
// for its row, inserts it, and does not send the notice a second time.
TEST_F(WorkerFault, SessionKilledBetweenNoticeAndInsertSendsOneNotice) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  std::shared_ptr<sql::Pool> holder = Session();
  ASSERT_FALSE(holder->Exec("LOCK TABLES game_dissolve_reason WRITE").err);
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"},
                                   {"uuid", "killed-session"},
                                   {"game_user_id", "7"},
                                   {"club_friends_id", std::to_string(kClub)},
                                   {"reason", "1"},
                                   {"room_number", "901"}}));
  ASSERT_EQ(stack_->notices().Read(1, kWait).size(), 1u) << Tail(worker_->Stdout());
  int64_t id = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        id = QueryInt(stack_->db(),
                      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'INSERT INTO "
                      "game_dissolve_reason%'",
                      {stack_->database().name()});
        return id > 0;
      },
      kWait));
  ASSERT_FALSE(stack_->db().Exec("KILL " + std::to_string(id)).err);
  ASSERT_FALSE(holder->Exec("UNLOCK TABLES").err);
  ASSERT_TRUE(worker_->WaitStdout("went through the database", kWait)) << Tail(worker_->Stdout());
  ASSERT_TRUE(Eventually([&] { return HasDissolveRow("killed-session"); }, kWait));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  const int64_t rows =
      QueryInt(stack_->db(), "SELECT COUNT(*) FROM game_dissolve_reason WHERE uuid = ?", {"killed-session"});
  EXPECT_EQ(published.value, 1);
  EXPECT_EQ(rows, 1);
  EXPECT_GE(LinesWith(worker_->Stdout(), "failed (connection)").size(), 1u) << Tail(worker_->Stdout());
  Report("notices", published.value);
  Report("rows", rows);
}

// SIGKILL while the log service answers 500: the Confirms' entries are
// still held, so their offsets are not committed. Once the service is back,
// a new worker gets them again and every confirmed game's entry arrives.
TEST_F(WorkerFault, SigkillDuringALogServiceOutageLosesNoEntry) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  logsink::Sink& sink = stack_->sink();
  sink.SetOutage(logsink::Failure::k500);
  constexpr int kRooms = 20;
  ASSERT_NO_FATAL_FAILURE(ConfirmRooms("outage", kRooms));
  ASSERT_TRUE(Eventually([&] { return !sink.requests().empty(); }, kWait)) << "the producer never tried";
  worker_->Signal(SIGKILL);
  ASSERT_EQ(worker_->WaitExit(kWait), std::optional<int>(-1));
  sink.SetOutage(std::nullopt);
  const int64_t committed = Committed1(0);

  std::unique_ptr<Worker> second;
  ASSERT_NO_FATAL_FAILURE(StartWorker(WorkerOptions{}, &second, kRestartWait));
  ASSERT_TRUE(Eventually([&] { return static_cast<int>(SinkUuids().size()) == kRooms; }, 60s))
      << "games with an entry: " << SinkUuids().size();
  ASSERT_NO_FATAL_FAILURE(StopInOrder(*second));
  for (int i = 0; i < kRooms; ++i) EXPECT_GE(SinkUuids()[base::Sprintf("Orblyoutage-%d", i)], 1) << i;
  Report("committed_at_kill", committed);
  Report("sink_entries", sink.entry_count());
  Report("games_with_entry", static_cast<int64_t>(SinkUuids().size()));
}

// SIGINT with entries still in the producer's linger (2 s): all of them are
// delivered before the exit.
TEST_F(WorkerFault, SigintDeliversTheEntriesInTheLinger) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  constexpr int kRooms = 30;
  ASSERT_NO_FATAL_FAILURE(ConfirmRooms("linger", kRooms));
  const int64_t before = stack_->sink().entry_count();
  const auto stop = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  const int64_t stop_ms = MillisSince(stop);
  EXPECT_EQ(static_cast<int>(SinkUuids().size()), kRooms);
  EXPECT_EQ(Committed1(0), 2 * kRooms);
  Report("entries_before_stop", before);
  Report("sink_entries", stack_->sink().entry_count());
  Report("stop_ms", stop_ms);
}

// SIGINT while the log service answers 500: the stop gives the held entries
// 30 s, then says how many it abandons and ends; their Confirms stay
// uncommitted.
TEST_F(WorkerFault, SigintDuringALogServiceOutageEndsWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  stack_->sink().SetOutage(logsink::Failure::k500);
  constexpr int kRooms = 5;
  ASSERT_NO_FATAL_FAILURE(ConfirmRooms("abandoned", kRooms));
  const auto stop = Clock::now();
  worker_->Signal(SIGINT);
  auto status = worker_->WaitExit(45s);
  const int64_t stop_ms = MillisSince(stop);
  ASSERT_TRUE(status.has_value()) << "the worker did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(stop_ms, 31000);
  ExpectStopLines(worker_->Stderr());
  const auto lines = LinesWith(worker_->Stderr(), "entries abandoned");
  ASSERT_EQ(lines.size(), 1u) << worker_->Stderr();
  EXPECT_NE(lines[0].find("log service: 5 entries abandoned, not delivered within 30 s of the stop"), std::string::npos)
      << lines[0];
  EXPECT_EQ(stack_->sink().entry_count(), 0);
  // The first Confirm's offset (1) holds the commit back.
  const int64_t committed = Committed1(0);
  EXPECT_LE(committed, 1);
  Report("stop_ms", stop_ms);
  Report("abandoned", kRooms);
  Report("committed", committed);
}

// An event whose handler throws (the test-only worker's flag "777"): the
// consumer logs it and goes on, and SIGINT then stops the worker at once.
TEST_F(WorkerFault, AThrowingHandlerDoesNotHangTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  WorkerOptions options;
  options.binary = ThrowingWorkerBinary();
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "777"}}));
  ASSERT_TRUE(worker_->WaitStdout("per-event function threw: test handler throws", kWait)) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", "after"}}));
  ASSERT_TRUE(worker_->WaitStdout("family_game RefundLog data:map[flag:99 uuid:after]", kWait));
  const auto stop = Clock::now();
  worker_->Signal(SIGINT);
  auto status = worker_->WaitExit(kWait);
  const int64_t stop_ms = MillisSince(stop);
  ASSERT_TRUE(status.has_value()) << "the worker did not stop:\n" << worker_->Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(stop_ms, 1000);
  ExpectStopLines(worker_->Stderr());
  Report("stop_ms", stop_ms);
}

// A broker that answers every request 50 ms late from the start: the worker
// still creates its consumer, joins and consumes.
TEST_F(WorkerFault, ASlowBrokerIsJoined) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_FALSE(stack_->kafka().SetBrokerRtt(1, 50));
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartWorker(WorkerOptions{}, &worker_, kRestartWait));
  const int64_t join_ms = MillisSince(start);
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "slow"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("slow").empty(); }, kWait)) << Tail(worker_->Stdout());
  EXPECT_TRUE(LinesWith(worker_->Stdout(), "create kafka consumer error").empty()) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  Report("start_to_assignment_ms", join_ms);
}

// The broker down when the worker starts and up 20 s later: each failed
// creation writes its line, and the worker consumes within one back-off
// (at most 30 s) of the broker's return.
TEST_F(WorkerFault, ABrokerDownAtStartIsJoinedOnceItIsUp) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_FALSE(stack_->kafka().SetBrokerDown(1));
  const auto down = Clock::now();
  auto w = stack_->StartWorker(WorkerOptions{});
  ASSERT_FALSE(w.err) << w.err.text();
  worker_ = std::move(w.value);
  ASSERT_TRUE(worker_->WaitStdout("create kafka consumer error: ", kWait, 2)) << Tail(worker_->Stdout());
  std::this_thread::sleep_until(down + 20s);  // the length of the outage
  ASSERT_FALSE(stack_->kafka().SetBrokerUp(1));
  const auto up = Clock::now();
  ASSERT_TRUE(worker_->WaitStdout("kafka consumer rebalance: {assigned", 30s + kStartWait)) << Tail(worker_->Stdout());
  const int64_t up_to_assigned_ms = MillisSince(up);
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "late-broker"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("late-broker").empty(); }, kWait)) << Tail(worker_->Stdout());
  const int64_t failures = static_cast<int64_t>(LinesWith(worker_->Stdout(), "create kafka consumer error: ").size());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  Report("creation_failures", failures);
  Report("up_to_assignment_ms", up_to_assigned_ms);
}

// The database connection stops answering (a relay in front of MariaDB
// stops forwarding): with a 5 s socket time-out the statement fails at the
// connection level within it, the event is tried again until the relay
// forwards again, and it is applied once. A stop while nothing answers
// still ends the worker.
TEST_F(WorkerFault, ADatabaseThatStopsAnsweringFailsWithinTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.mysql_relay = true}));
  WorkerOptions options;
  options.env = {"roomsub_db_timeout_seconds=5"};
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "relay-before"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("relay-before").empty(); }, kWait)) << Tail(worker_->Stdout());

  stack_->relay()->Freeze();
  const auto frozen = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "relay-during"}}));
  ASSERT_TRUE(worker_->WaitStdout("waits for the database", 20s)) << Tail(worker_->Stdout());
  const int64_t fail_ms = MillisSince(frozen);
  EXPECT_LT(fail_ms, 5000 + 3000);
  std::this_thread::sleep_until(frozen + 12s);  // the length of the fault
  stack_->relay()->Thaw();
  ASSERT_TRUE(worker_->WaitStdout("went through the database", 30s)) << Tail(worker_->Stdout());
  ASSERT_TRUE(Eventually([&] { return !Preauth("relay-during").empty(); }, kWait));
  const int64_t rows =
      QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE uuid = ?", {"relay-during"});
  EXPECT_EQ(rows, 1);
  const auto waits = LinesWith(worker_->Stdout(), "waits for the database");
  for (const auto& line : waits) EXPECT_NE(line.find("(connection)"), std::string::npos) << line;

  // Nothing answers again; the stop comes while an event waits for it.
  stack_->relay()->Freeze();
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "relay-stop"}}));
  ASSERT_TRUE(worker_->WaitStdout("waits for the database", 20s, waits.size() + 1)) << Tail(worker_->Stdout());
  const auto stop = Clock::now();
  worker_->Signal(SIGINT);
  auto status = worker_->WaitExit(30s);
  const int64_t stop_ms = MillisSince(stop);
  ASSERT_TRUE(status.has_value()) << "the worker did not stop:\n" << worker_->Stderr();
  EXPECT_EQ(*status, 0);
  ExpectStopLines(worker_->Stderr());
  stack_->relay()->Thaw();
  Report("freeze_to_failure_ms", fail_ms);
  Report("failed_attempts", static_cast<int64_t>(waits.size()));
  Report("rows", rows);
  Report("stop_while_frozen_ms", stop_ms);
}

// MariaDB stopped for five seconds in the middle of a stream of CreateRoom,
// Confirm and Dissolve events on two partitions, then started again: the
// worker waits the outage out as the same member of its group (no
// rebalance, no consumer error), carries on by itself and loses nothing.
TEST_F(WorkerFault, DatabaseOutageLosesNoEventAndKeepsTheMembership) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 2, .private_mysql = true}));
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  const size_t rebalances = Count(worker_->Stdout(), "kafka consumer rebalance:");

  // A steady stream: each room's three events on one partition, rooms
  // alternating between the two.
  auto publisher = devkit::kafka::Publisher::Connect(stack_->bootstrap(), {{"linger.ms", "5"}});
  ASSERT_FALSE(publisher.err) << publisher.err.text();
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  std::jthread feeder([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      const std::string uuid = base::Sprintf("outage-%04d", i);
      for (const Event& e : {Event{{"flag", "2"}, {"uuid", uuid}, {"count", "1"}}, Event{{"flag", "1"}, {"uuid", uuid}},
                             Event{{"flag", "3"}, {"uuid", uuid}, {"reason", "1"}, {"room_number", uuid}}}) {
        if (publisher.value->Enqueue(Stack::kFamilyGame, Json(e), i % 2)) failed = true;
      }
      if (publisher.value->Flush()) failed = true;
      published = i + 1;
      std::this_thread::sleep_for(10ms);  // the pace of the stream, not a wait
    }
  });
  auto rooms = [&] { return QueryInt(stack_->db(), "SELECT COUNT(DISTINCT uuid) FROM pre_authorization_info"); };

  ASSERT_TRUE(Eventually([&] { return rooms() >= 20; }, kWait)) << worker_->Stdout();
  const size_t errors_before = Count(worker_->Stdout(), "[ERR]");
  const size_t out_before = worker_->Stdout().size();
  const auto down = Clock::now();
  ASSERT_FALSE(stack_->private_server()->Stop());
  // The worker meets the outage (its statements fail) ...
  ASSERT_TRUE(worker_->WaitFor(
      [&](const std::string& out, const std::string&) { return Count(out, "[ERR]") >= errors_before + 3; }, kWait))
      << Tail(worker_->Stdout());
  // ... which lasts five seconds: the fault itself, not a wait for a state.
  std::this_thread::sleep_until(down + 5s);
  ASSERT_FALSE(stack_->private_server()->Restart());
  const int64_t outage_ms = MillisSince(down);
  const int at_restart = published;
  ASSERT_TRUE(Eventually([&] { return published >= at_restart + 30; }, kWait));
  feeder.request_stop();
  feeder.join();
  ASSERT_FALSE(failed) << "publishing failed";
  const int64_t total = published;

  auto dissolved = [&] { return QueryInt(stack_->db(), "SELECT COUNT(DISTINCT uuid) FROM game_dissolve_reason"); };
  ASSERT_TRUE(Eventually([&] { return dissolved() == total; }, 60s))
      << "dissolved rooms: " << dissolved() << " of " << total << "\n"
      << Tail(worker_->Stdout());
  EXPECT_EQ(rooms(), total);
  EXPECT_EQ(QueryInt(stack_->db(), "SELECT COUNT(DISTINCT uuid) FROM pre_authorization_info WHERE type = 1"), total)
      << "a Confirm was lost";
  // A statement whose answer was lost as the server went down may have run;
  // its event was then handled again. Anything more would be a fault.
  const int64_t extra = QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info") - total +
                        QueryInt(stack_->db(), "SELECT COUNT(*) FROM game_dissolve_reason") - total;
  EXPECT_LE(extra, 2) << "rows written twice";
  // Every event is committed by the member that held the partitions all along.
  const std::vector<int64_t> ends = {3 * ((total + 1) / 2), 3 * (total / 2)};
  ASSERT_TRUE(Eventually([&] { return Committed(2) == ends; }, kWait));
  const std::string after = worker_->Stdout().substr(out_before);
  EXPECT_EQ(Count(worker_->Stdout(), "kafka consumer rebalance:"), rebalances) << "the worker rejoined its group";
  EXPECT_TRUE(LinesWith(after, "kafka consumer error").empty()) << Tail(after);
  EXPECT_TRUE(worker_->Running());
  Report("outage_ms", outage_ms);
  Report("rooms", total);
  Report("rows_written_twice", extra);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// The configuration server down (not listening) for ten seconds while the
// worker runs: events go on being handled on the settings it holds, and once
// the server is back on the same port a change made there is picked up.
TEST_F(WorkerFault, ConfigServerOutageKeepsTheSettingsAndFollowsLaterChanges) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  auto refund_log = [&](const std::string& uuid) {
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", uuid}}));
    ASSERT_TRUE(worker_->WaitStdout("family_game RefundLog data:map[flag:99 uuid:" + uuid + "]", kWait))
        << Tail(worker_->Stdout());
  };
  ASSERT_NO_FATAL_FAILURE(refund_log("before"));

  const auto down = Clock::now();
  stack_->config_server().Stop();
  for (int i = 0; i < 5; ++i) {
    const std::string uuid = base::Sprintf("down-%d", i);
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}}));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", uuid}}));
  }
  ASSERT_NO_FATAL_FAILURE(refund_log("during"));
  EXPECT_EQ(QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE type = 1"), 5);
  std::this_thread::sleep_until(down + 10s);  // the length of the outage
  const uint64_t polls = stack_->config_server().stats().polls;
  ASSERT_FALSE(stack_->config_server().Start());
  const int64_t outage_ms = MillisSince(down);
  // The client polls again by itself ...
  ASSERT_TRUE(stack_->config_server().WaitFor([&](const configserver::Stats& s) { return s.polls > polls; }, kWait));
  const int64_t repoll_ms = MillisSince(down) - outage_ms;
  // ... and follows a change made after the outage.
  ASSERT_NO_FATAL_FAILURE(
      ChangeConfig("log", "level", "3", " Log:{&{Dir:../log File:roomsub Level:3 SaveFile:false}}"));
  ASSERT_NO_FATAL_FAILURE(refund_log("after"));
  auto debug = LinesWith(worker_->Stdout(), "【family_game】:" + Json({{"flag", "99"}, {"uuid", "after"}}));
  ASSERT_EQ(debug.size(), 1u) << Tail(worker_->Stdout());
  EXPECT_NE(debug[0].find("[DBG]"), std::string::npos) << debug[0];
  EXPECT_EQ(Count(worker_->Stdout(), "====load config end"), 2u) << "the outage itself changed the configuration";
  Report("outage_ms", outage_ms);
  Report("back_to_first_poll_ms", repoll_ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// With the local backup on, a run writes the backup file (owner only); a
// worker started while the configuration server is down comes up from it
// and handles events, and follows the server once it is back. The backup is
// switched on in corvel.json, or in the environment with a folder of its own
// (as the systemd unit does).
TEST_F(WorkerFault, StartWithTheConfigServerDownComesUpFromTheBackup) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto state = stack_->NewWorkDir();
  ASSERT_FALSE(state.err) << state.err.text();
  struct Mode {
    const char* what;
    WorkerOptions options;
    std::string file;
  } modes[] = {
      {"settings file", {.settings_file = true, .local_backup = true}, Stack::BackupFile(stack_->work_dir())},
      {"environment", {.local_backup = true, .backup_dir = state.value}, Stack::BackupFile(state.value)},
  };
  int64_t confirmed = 0;  // log-service entries so far, one per mode
  int brand = 3;          // changed to 4, then 5: ids that change no handling (2 ships nothing, 3 no notice)
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    const std::string tag = mode.options.settings_file ? "file" : "env";
    const WorkerOptions& backup = mode.options;
    ASSERT_NO_FATAL_FAILURE(StartWorker(backup, &worker_));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "first-run-" + tag}}));
    ASSERT_TRUE(Eventually([&] { return !Preauth("first-run-" + tag).empty(); }, kWait)) << Tail(worker_->Stdout());
    ASSERT_NO_FATAL_FAILURE(StopInOrder());
    const std::string& file = mode.file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << "no backup file " << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds the configuration and its secrets";
    const std::string first_block = worker_->Stdout().substr(worker_->Stdout().find("====load config start"));

    stack_->config_server().Stop();
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartWorker(backup, &worker_, kRestartWait));
    const int64_t up_ms = MillisSince(start);
    EXPECT_EQ(worker_->Stdout().find("corvel start failed"), std::string::npos) << worker_->Stdout();
    // The same settings as the first run printed.
    const std::string block = worker_->Stdout().substr(worker_->Stdout().find("====load config start"));
    EXPECT_EQ(block.substr(0, block.find("====load config end")),
              first_block.substr(0, first_block.find("====load config end")));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "from-backup-" + tag}}));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "from-backup-" + tag}}));
    ASSERT_TRUE(Eventually([&] { return Preauth("from-backup-" + tag)["type"] == "1"; }, kWait))
        << Tail(worker_->Stdout());
    ASSERT_TRUE(stack_->sink().WaitForEntries(++confirmed, kWait))
        << "the log-service settings came from the backup as well";

    ASSERT_FALSE(stack_->config_server().Start());
    ++brand;
    const std::string id = std::to_string(brand);
    ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", id, " Brand:{&{ID:" + id + " "));
    Report(mode.options.settings_file ? "start_from_backup_ms" : "start_from_backup_ms_environment", up_ms);
    ASSERT_NO_FATAL_FAILURE(StopInOrder());
  }
}

// The configuration server in access-key mode: a worker with the key
// (corvel_secret) signs every request and runs as ever, without the key
// ever showing; one with a wrong key fails its start naming the 401 and
// ends with status 1, as it has no configuration.
TEST_F(WorkerFault, AnAccessKeySignsEveryRequestAndAWrongOneFailsTheStart) {
  const std::string key = "club-access-key-" + std::to_string(::getpid());
  ASSERT_NO_FATAL_FAILURE(StartStack({.config_secret = key}));
  ASSERT_NO_FATAL_FAILURE(StartWorker({.env = {"corvel_secret=" + key}}, &worker_));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "signed"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("signed").empty(); }, kWait)) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", "2", " Brand:{&{ID:2 "));
  EXPECT_EQ(stack_->config_server().stats().unauthorized, 0u);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  EXPECT_EQ(worker_->Stdout().find(key), std::string::npos);
  EXPECT_EQ(worker_->Stderr().find(key), std::string::npos);

  const std::string wrong = key + "-wrong";
  auto w = stack_->StartWorker({.env = {"corvel_secret=" + wrong}});
  ASSERT_FALSE(w.err) << w.err.text();
  worker_ = std::move(w.value);
  const std::optional<int> status = worker_->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << Tail(worker_->Stdout());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(worker_->Stdout().find("corvel start failed: the configuration service refused application roomsub "
                                   "(cluster default): GET /notifications/v2 answered 401\n"),
            std::string::npos)
      << worker_->Stdout();
  EXPECT_EQ(stack_->config_server().stats().unauthorized, 1u);
  for (const std::string& secret : {key, wrong}) {
    EXPECT_EQ(worker_->Stdout().find(secret), std::string::npos);
    EXPECT_EQ(worker_->Stderr().find(secret), std::string::npos);
  }
}

// The log service answering 500 for ten seconds: the entries of the games
// confirmed meanwhile are kept and retried, and arrive, each once, when it
// has recovered.
TEST_F(WorkerFault, LogServiceOutageDeliversTheEntriesOnceItRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  logsink::Sink& sink = stack_->sink();
  auto confirm_rooms = [&](const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string uuid = base::Sprintf("%s-%d", tag, i);
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", uuid}}));
    }
    ASSERT_TRUE(Eventually([&] { return ConfirmedRooms(tag) == n; }, kWait)) << Tail(worker_->Stdout());
  };
  ASSERT_NO_FATAL_FAILURE(confirm_rooms("before", 1));
  ASSERT_TRUE(sink.WaitForEntries(1, kWait));

  const auto down = Clock::now();
  sink.SetOutage(logsink::Failure::k500);
  constexpr int kDuring = 20;
  ASSERT_NO_FATAL_FAILURE(confirm_rooms("during", kDuring));
  auto refused = [&] {
    int64_t n = 0;
    for (const auto& r : sink.requests()) n += r.scripted ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return refused() >= 1; }, kWait)) << "the producer never tried during the outage";
  std::this_thread::sleep_until(down + 10s);  // the length of the outage
  sink.SetOutage(std::nullopt);
  const auto up = Clock::now();
  const int64_t outage_ms = MillisSince(down);
  ASSERT_TRUE(sink.WaitForEntries(1 + kDuring, 90s)) << "entries: " << sink.entry_count();
  const int64_t recovery_ms = MillisSince(up);

  std::map<std::string, int> seen;
  for (const auto& e : sink.entries()) {
    for (const auto& [k, v] : e.contents) {
      if (k == "uuid") seen[v]++;
    }
  }
  for (int i = 0; i < kDuring; ++i) EXPECT_EQ(seen[base::Sprintf("Orblyduring-%d", i)], 1) << i;
  EXPECT_EQ(sink.entry_count(), 1 + kDuring);
  Report("outage_ms", outage_ms);
  Report("requests_answered_500", refused());
  Report("recovery_to_last_entry_ms", recovery_ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// The log service answering 400: the refused entries are dropped, not
// retried; every refused request reaches the sink once, and entries of
// later games arrive as usual. The games go out under three log topics, so
// in three batches at least.
TEST_F(WorkerFault, LogServiceRejectionIsNotRetried) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  logsink::Sink& sink = stack_->sink();
  sink.SetOutage(logsink::Failure::k400);
  constexpr int kTopics = 3, kPerTopic = 4, kRejected = kTopics * kPerTopic;
  for (int t = 0; t < kTopics; ++t) {
    const std::string topic = base::Sprintf("rejected%d", t);
    ASSERT_NO_FATAL_FAILURE(ChangeConfig("alilog", "topic", topic, " Topic:" + topic + "}}"));
    for (int i = 0; i < kPerTopic; ++i) {
      const std::string uuid = base::Sprintf("rejected-%d-%d", t, i);
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", uuid}}));
    }
    ASSERT_TRUE(Eventually([&] { return ConfirmedRooms(base::Sprintf("rejected-%d", t)) == kPerTopic; }, kWait));
  }
  auto refused_entries = [&] {
    int64_t n = 0;
    for (const auto& r : sink.requests()) n += r.scripted ? r.entries : 0;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return refused_entries() == kRejected; }, kWait))
      << "refused " << refused_entries() << " entries";
  sink.SetOutage(std::nullopt);

  // A later game: its entry is sent after a linger of its own, long after
  // any retry of the refused requests would have come.
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "accepted"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "accepted"}}));
  ASSERT_TRUE(sink.WaitForEntries(1, kWait));
  auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 1u) << "a refused entry was sent again";
  std::map<std::string, std::string> pairs(entries[0].contents.begin(), entries[0].contents.end());
  EXPECT_EQ(pairs["uuid"], "Orblyaccepted");

  std::map<std::string, int> sent;
  int64_t rejected_requests = 0;
  for (const auto& r : sink.requests()) {
    sent[r.content_md5]++;
    rejected_requests += r.scripted ? 1 : 0;
  }
  for (const auto& r : sink.requests()) {
    EXPECT_EQ(sent[r.content_md5], 1) << "request " << r.content_md5 << " was sent " << sent[r.content_md5] << " times";
  }
  EXPECT_GE(rejected_requests, kTopics);
  Report("requests_answered_400", rejected_requests);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// Two workers in one group, each in a working directory of its own with the
// same configuration: they share the partitions and both handle events; one
// is stopped with SIGINT and the other takes its partitions over (once the
// group has dropped the leaver) and handles the rest; nothing is lost. The
// leaver commits everything it handled, so its partitions are resumed
// exactly after it. The group's coordinator refuses commits while it
// rebalances, so the taker hands over again the events of its own
// partitions since its last accepted commit (at least once; counted).
TEST_F(WorkerFault, SecondMemberLeavesAndTheOtherTakesOver) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = kPartitions}));
  const std::string all = "map[family_game:[0 1 2 3]]", low = "map[family_game:[0 1]]", high = "map[family_game:[2 3]]";
  auto dir = stack_->NewWorkDir();
  ASSERT_FALSE(dir.err) << dir.err.text();
  // Both start at once, so both are in the group's first generation (one
  // joining a settled group waits for the coordinator's rebalance delay).
  auto first = stack_->StartWorker(WorkerOptions{});
  auto second = stack_->StartWorker(WorkerOptions{.work_dir = dir.value});
  ASSERT_FALSE(first.err) << first.err.text();
  ASSERT_FALSE(second.err) << second.err.text();
  worker_ = std::move(first.value);
  std::unique_ptr<Worker> other = std::move(second.value);
  const auto joined = Clock::now();
  // Range assignment of four partitions to two members: two each.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string a = Held(worker_->Stdout()), b = Held(other->Stdout());
        return (a == low && b == high) || (a == high && b == low);
      },
      kRestartWait))
      << "first: " << Held(worker_->Stdout()) << " second: " << Held(other->Stdout());
  const int64_t share_ms = MillisSince(joined);
  const bool first_has_low = Held(worker_->Stdout()) == low;
  auto others = [&](int p) { return (p < 2) != first_has_low; };  // the second worker's partitions

  RoomStream stream(*stack_, "two", kPartitions, 1500, 200);
  ASSERT_FALSE(stream.Start());
  // A RefundLog per partition shows which worker handles it.
  auto mark = [&](const std::string& phase) {
    for (int p = 0; p < kPartitions; ++p) {
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", base::Sprintf("%s-p%d", phase, p)}}, p));
    }
  };
  auto marks = [](const Worker& w, const std::string& phase, int p) {
    return Count(w.Stdout(), base::Sprintf("family_game RefundLog data:map[flag:99 uuid:%s-p%d]", phase, p));
  };
  ASSERT_NO_FATAL_FAILURE(mark("shared"));
  ASSERT_TRUE(Eventually(
      [&] {
        for (int p = 0; p < kPartitions; ++p) {
          if (marks(others(p) ? *other : *worker_, "shared", p) == 0) return false;
        }
        return true;
      },
      kWait));
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_EQ(marks(others(p) ? *worker_ : *other, "shared", p), 0u) << "partition " << p << " handled by both";
  }
  ASSERT_TRUE(Eventually([&] { return ConfirmedRooms("two") >= 200; }, kWait));

  ASSERT_NO_FATAL_FAILURE(StopInOrder(*other));
  const auto left = Clock::now();
  // The leaver's partitions: committed exactly after what it handled (its
  // rows and its RefundLog).
  const std::vector<int64_t> committed = Committed(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    if (others(p)) {
      EXPECT_EQ(committed[p], stream.Handled(stack_->db(), p) + 1) << "partition " << p;
    }
  }
  ASSERT_TRUE(
      worker_->WaitFor([&](const std::string& out, const std::string&) { return Held(out) == all; }, kRestartWait))
      << "held: " << Held(worker_->Stdout()) << "\n"
      << Tail(worker_->Stdout());
  const int64_t takeover_ms = MillisSince(left);
  ASSERT_NO_FATAL_FAILURE(mark("alone"));
  ASSERT_TRUE(stream.Finish()) << "publishing failed";
  ASSERT_TRUE(Eventually(
      [&] {
        return ConfirmedRooms("two") == stream.rooms() && AllCommitted(kPartitions, 2 * stream.per_partition() + 2);
      },
      90s))
      << "confirmed " << ConfirmedRooms("two") << " of " << stream.rooms() << "\n"
      << Tail(worker_->Stdout());
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(marks(*worker_, "alone", p), 1u) << "partition " << p;
  int64_t again = 0;
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t doubled = QueryInt(stack_->db(),
                                     "SELECT COUNT(*) - COUNT(DISTINCT uuid) FROM pre_authorization_info WHERE uuid "
                                     "LIKE ?",
                                     {stream.Prefix(p) + "%"});
    if (others(p)) {
      EXPECT_EQ(doubled, 0) << "partition " << p << " was not resumed where the leaver committed";
    } else {
      again += doubled;
    }
  }
  for (const auto& [uuid, r] : RoomRows("two")) EXPECT_EQ(r.second, 0) << uuid;
  Report("start_to_shared_ms", share_ms);
  Report("takeover_ms", takeover_ms);
  Report("rows_written_twice_by_the_taker", again);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// Distinct passwords (MySQL, Redis), log-service secret and gsdk key, and a
// whole run: start-up, events of every kind, a change of the log and Redis
// sections, the stop. Nothing the worker writes shows a secret: standard
// output, standard error, and every file of its working directory (its log
// files among them) but the configuration-center backup, which holds the
// configuration by design and is readable by its owner only. Once with log
// files and the backup on, once logging to standard output.
TEST_F(WorkerFault, NoSecretInAnythingTheWorkerWrites) {
  ASSERT_NO_FATAL_FAILURE(StartStack({.own_secrets = true}));
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  const std::string document = stack_->config();
  struct Case {
    const char* name;
    bool savefile;
  };
  for (const Case c : {Case{"files", true}, Case{"stdout", false}}) {
    SCOPED_TRACE(c.name);
    auto dir = stack_->NewWorkDir();
    ASSERT_FALSE(dir.err) << dir.err.text();
    const std::string log_dir = dir.value + "/log";
    stack_->config() = document;
    ASSERT_TRUE(stack_->SetConfig("log", "dir", "\"" + log_dir + "\""));
    ASSERT_TRUE(stack_->SetConfig("log", "savefile", c.savefile ? "true" : "false"));
    // A group of its own per run, so the second does not wait for the
    // group to drop the first.
    ASSERT_TRUE(stack_->SetConfig("kafka", "groupid", std::string("\"roomsub-") + c.name + "\""));
    stack_->PublishConfig();
    // What the worker has written, its log files included.
    auto written = [&] {
      std::string all = worker_->Stdout();
      for (const auto& [path, text] : ReadFiles(log_dir)) all += text;
      return all;
    };
    // The metrics endpoint on, so its output is checked too.
    auto port = base::FreeLoopbackPort();
    ASSERT_FALSE(port.err) << port.err.text();
    auto w =
        stack_->StartWorker(WorkerOptions{.settings_file = c.savefile,
                                          .local_backup = c.savefile,
                                          .work_dir = dir.value,
                                          .env = {base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port.value)}});
    ASSERT_FALSE(w.err) << w.err.text();
    worker_ = std::move(w.value);
    ASSERT_TRUE(Eventually([&] { return written().find("kafka consumer rebalance: {assigned") != std::string::npos; },
                           kStartWait))
        << written();

    const std::string tag = c.name;
    auto every_kind = [&](const std::string& room) {
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", room}, {"count", "2"}, {"club_friends_id", "5"}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", room}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "4"}, {"uuid", room}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", room}}));
      ASSERT_NO_FATAL_FAILURE(Publish(
          {{"flag", "3"}, {"uuid", room}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", room}}));
      ASSERT_FALSE(stack_->PublishEvent(R"({"flag":"2","uuid":"bad","count":4})"));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "7"}, {"uuid", room}}));
      ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}}));
      ASSERT_TRUE(Eventually([&] { return HasDissolveRow(room); }, kWait)) << written();
    };
    ASSERT_NO_FATAL_FAILURE(every_kind(tag + "-1"));
    const std::string level = base::Sprintf(" Log:{&{Dir:%s File:roomsub Level:3 SaveFile:%t}}", log_dir, c.savefile);
    ASSERT_TRUE(stack_->SetConfig("redis", "pool_size", "11"));
    ASSERT_NO_FATAL_FAILURE(ChangeConfig("log", "level", "3", level));
    ASSERT_NO_FATAL_FAILURE(every_kind(tag + "-2"));
    // Two games confirmed and two managers' dissolves per run, one stack.
    ASSERT_TRUE(stack_->sink().WaitForEntries(c.savefile ? 2 : 4, kWait));
    EXPECT_EQ(stack_->notices().Read(c.savefile ? 2 : 4, kWait).size(), c.savefile ? 2u : 4u);
    // Every metric and label the endpoints show, after every kind of event,
    // a configuration change and shipped entries.
    std::map<std::string, std::string> endpoints;
    for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
      endpoints[path] = metrics::listener::testing::HttpGet(static_cast<int>(port.value), path).body;
    }
    EXPECT_NE(endpoints["/metrics"].find("roomsub_log_entries_delivered_total"), std::string::npos);
    EXPECT_NE(endpoints["/metrics"].find("roomsub_config_changes_total{outcome=\"applied\"}"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(StopInOrder());

    // The run went through every path: the debug lines after the change,
    // the handlers' lines, the log files when on.
    const std::string all = written();
    EXPECT_NE(all.find("[DBG]"), std::string::npos);
    EXPECT_NE(all.find("family_game RefundLog data:map[flag:99 uuid:" + tag + "-2]"), std::string::npos);
    std::map<std::string, std::string> files = ReadFiles(dir.value);
    const std::string backup = Stack::BackupFile(dir.value);
    if (c.savefile) {
      EXPECT_FALSE(ReadFiles(log_dir).empty()) << "no log file";
      EXPECT_EQ(worker_->Stdout().find("starts up kafka consumer"), std::string::npos) << "log lines on stdout";
      ASSERT_EQ(files.count(backup), 1u) << "no backup file";
      struct stat st {};
      ASSERT_EQ(::stat(backup.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    files.erase(backup);
    files.merge(endpoints);
    ExpectNoSecrets(*worker_, files);
    Report(std::string("files_checked_") + c.name, static_cast<int64_t>(files.size()));
  }
}

}  // namespace
}  // namespace roomsub::fault
