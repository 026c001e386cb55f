// Dead letters of the built worker on the whole local stack, each case run
// with one lane and with roomsub_lanes=8: every kind of bad event lands on
// the dead-letter topic once with its own bytes and headers while the good
// ones are handled and the commits reach the log's end; a silent broker of
// the dead-letter topic holds the commit below the bad event until its dead
// letter is acknowledged; a row lock longer than roomsub_retry_limit_seconds
// makes the Confirm a retry_limit dead letter, replayed once the lock is
// gone; a database outage is waited out without a dead letter; and without
// roomsub_dead_letter_topic nothing new is produced and the design's lines
// stay. Each test waits on rows, topics, offsets or output lines, and
// reports what it measured.
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/deadletters/deadletters.h"
#include "devkit/kafka/reader.h"
#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::deadletters {
using namespace workerstack;
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDeadTopic = "family_game.dead";

class DeadLetterFault : public WorkerTest, public testing::WithParamInterface<int> {
 protected:
  int lanes() const { return GetParam(); }

  void StartDeadLetterStack(StackOptions options = {}) {
    ASSERT_NO_FATAL_FAILURE(StartStack(options));
    ASSERT_FALSE(stack_->kafka().CreateTopic(kDeadTopic, 1));
  }
  void StartDeadLetterWorker(bool dead_letters = true, int retry_limit_s = 0) {
    WorkerOptions options;
    if (lanes() > 1) options.env.push_back(base::Sprintf("roomsub_lanes=%d", lanes()));
    if (dead_letters) options.env.push_back(std::string("roomsub_dead_letter_topic=") + kDeadTopic);
    if (retry_limit_s > 0) options.env.push_back(base::Sprintf("roomsub_retry_limit_seconds=%d", retry_limit_s));
    StartWorker(options, &worker_);
  }

  void PublishRaw(const std::string& value, int32_t partition, const std::string& key) {
    base::Error err = stack_->PublishEvent(value, partition, key);
    ASSERT_FALSE(err) << err.text();
  }

  std::vector<devkit::kafka::TopicMessage> Read(const std::string& topic) {
    auto [read, err] = devkit::kafka::ReadTopic(stack_->bootstrap(), topic, 30s);
    EXPECT_FALSE(err) << err.text();
    return read;
  }
  int64_t End(const std::string& topic, int32_t partition) {
    auto [marks, err] = Watermarks(stack_->bootstrap(), topic, partition);
    EXPECT_FALSE(err) << err.text();
    return marks.second;
  }
  int64_t Committed(int32_t partition) {
    auto [offset, err] = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, partition);
    return err ? -2 : offset;
  }
  // Every partition's committed offset at its end.
  bool CommittedToTheEnd(int partitions) {
    for (int32_t p = 0; p < partitions; ++p) {
      if (Committed(p) != End(Stack::kFamilyGame, p)) return false;
    }
    return true;
  }
  int64_t Rows(const std::string& uuid) {
    return QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE uuid = ?", {uuid});
  }
};

// One bad event of a kind, as published.
struct Bad {
  std::string value;
  std::string reason;
  std::string error_has;
};

std::vector<Bad> BadEvents() {
  return {
      {"not json", "not_json", "invalid character"},
      {R"({"flag":"1","uuid":12345})", "undecodable", "cannot unmarshal number"},
      {R"(["not","an","event"])", "undecodable", "cannot unmarshal array"},
      {R"({"flag":"4","count":"1"})", "no_uuid", "uuid is null"},
      {R"({"flag":"3","game_user_id":"7"})", "no_uuid", "uuid is null"},
      // game_name is a column of 255 bytes: the insert fails for good.
      {R"({"flag":"2","uuid":"too-long","game_name":")" + std::string(900 * 1024, 'g') + R"("})", "permanent",
       "Data too long for column 'game_name'"},
  };
}

// Good events of eight rooms mixed with each kind of bad one over two
// partitions, each with a key: every bad event is on the dead-letter topic
// once, with its key and value as published and headers naming where it
// was; events of an unknown flag or none are not; every good one is
// handled; both partitions commit to their end. Once its column is wide
// enough, the permanent one replayed is handled once.
TEST_P(DeadLetterFault, EveryBadEventIsDeadLetteredOnceWithItsBytesAndSource) {
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterStack({.family_game_partitions = 2}));
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterWorker());
  const std::vector<Bad> bad = BadEvents();
  std::map<std::string, int32_t> bad_partition;
  std::vector<std::string> good;
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string uuid = base::Sprintf("good-%d", static_cast<int64_t>(i));
    good.push_back(uuid);
    const int32_t p = static_cast<int32_t>(i % 2);
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}, {"count", "1"}}, p));
    ASSERT_NO_FATAL_FAILURE(PublishRaw(bad[i].value, p, "key-" + std::to_string(i)));
    bad_partition[bad[i].value] = p;
  }
  // Not dead-lettered: other services may share the topic.
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "7"}, {"uuid", "other-service"}}, 0));
  ASSERT_NO_FATAL_FAILURE(PublishRaw("{}", 1, "k"));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "good-last"}, {"count", "1"}}, 1));
  good.push_back("good-last");

  ASSERT_TRUE(Eventually([&] { return End(kDeadTopic, 0) >= static_cast<int64_t>(bad.size()); }, 60s))
      << Tail(worker_->Stdout());
  ASSERT_TRUE(Eventually([&] { return CommittedToTheEnd(2); }, 30s))
      << "committed " << Committed(0) << "/" << End(Stack::kFamilyGame, 0) << " and " << Committed(1) << "/"
      << End(Stack::kFamilyGame, 1);
  for (const std::string& uuid : good) EXPECT_EQ(Rows(uuid), 1) << uuid;
  EXPECT_EQ(Rows("too-long"), 0);

  // Where each bad event was on the source topic.
  std::map<std::string, devkit::kafka::TopicMessage> source;
  for (auto& m : Read(Stack::kFamilyGame)) source[m.value] = m;
  const auto letters = Read(kDeadTopic);
  EXPECT_EQ(letters.size(), bad.size()) << "a dead letter was duplicated or one of a foreign flag was sent";
  std::map<std::string, int> seen;
  for (const auto& d : letters) {
    SCOPED_TRACE(d.value.substr(0, 60));
    ++seen[d.value];
    auto want = std::find_if(bad.begin(), bad.end(), [&](const Bad& b) { return b.value == d.value; });
    ASSERT_NE(want, bad.end()) << "not a bad event";
    const auto& from = source.at(d.value);
    EXPECT_EQ(d.key, from.key);
    EXPECT_EQ(devkit::deadletters::Header(d, "roomsub.reason"), want->reason);
    EXPECT_NE(devkit::deadletters::Header(d, "roomsub.error").find(want->error_has), std::string::npos)
        << devkit::deadletters::Header(d, "roomsub.error");
    EXPECT_EQ(devkit::deadletters::Header(d, "roomsub.topic"), Stack::kFamilyGame);
    EXPECT_EQ(devkit::deadletters::Header(d, "roomsub.partition"), std::to_string(bad_partition[d.value]));
    EXPECT_EQ(devkit::deadletters::Header(d, "roomsub.offset"), std::to_string(from.offset));
    EXPECT_EQ(devkit::deadletters::Header(d, "roomsub.attempts"), "1");
    EXPECT_GT(std::stoll(devkit::deadletters::Header(d, "roomsub.timestamp")), 1700000000000LL);
    EXPECT_FALSE(devkit::deadletters::Header(d, "roomsub.version").empty());
  }
  for (const Bad& b : bad) EXPECT_EQ(seen[b.value], 1) << b.reason;

  // One warning line each, besides the design's own lines.
  const std::string out = worker_->Stdout();
  const auto lines = LinesWith(out, "passed over (");
  EXPECT_EQ(lines.size(), bad.size()) << Tail(out);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("[WRN]"), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("sent to dead-letter topic ") + kDeadTopic), std::string::npos) << l;
    EXPECT_LT(l.size(), 2000u) << "the line shows more than the value's start";
  }
  EXPECT_EQ(Count(out, "KafkaWrite family_game json data:"), 3u);
  EXPECT_EQ(Count(out, "family_game CreateRoom author data:"), 1u);

  // The cause fixed (the column widened), the permanent one replayed by its
  // reason is handled once, and dead-lettered no more.
  ASSERT_FALSE(stack_->db().Exec("ALTER TABLE pre_authorization_info MODIFY game_name MEDIUMBLOB NULL").err);
  devkit::deadletters::Selection permanent;
  permanent.reasons = {"permanent"};
  auto [replayed, rerr] = devkit::deadletters::Replay(stack_->bootstrap(), kDeadTopic, permanent);
  ASSERT_FALSE(rerr) << rerr.text();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].partition, bad_partition[bad.back().value]);
  ASSERT_TRUE(Eventually([&] { return Rows("too-long") == 1; }, kWait)) << Tail(worker_->Stdout(), 2000);
  ASSERT_TRUE(Eventually([&] { return CommittedToTheEnd(2); }, 30s));
  EXPECT_EQ(Rows("too-long"), 1);
  EXPECT_EQ(End(kDeadTopic, 0), static_cast<int64_t>(bad.size())) << "the replay was dead-lettered again";
  Report("dead_letters", static_cast<int64_t>(letters.size()));
  Report("passed_over_lines", static_cast<int64_t>(lines.size()));
  Report("replayed", static_cast<int64_t>(replayed.size()));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// The dead-letter topic's broker (broker 2; everything else is on broker 1)
// answers nothing for 10 s: the events after the bad one are handled, but
// the partition does not commit past the bad event until its dead letter is
// acknowledged; then it commits to the end, and the dead letter is there
// once.
TEST_P(DeadLetterFault, ASilentDeadLetterBrokerHoldsTheCommitBelowTheBadEvent) {
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterStack({.kafka_brokers = 2}));
  ASSERT_FALSE(stack_->kafka().SetPartitionLeader(kDeadTopic, 0, 2));
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterWorker());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "before"}, {"count", "1"}}, 0));
  ASSERT_TRUE(Eventually([&] { return Committed(0) == 1; }, kWait)) << Committed(0);

  const auto silent = Clock::now();
  ASSERT_FALSE(stack_->kafka().SetBrokerRtt(2, 10000));
  ASSERT_NO_FATAL_FAILURE(PublishRaw("not json", 0, "bad"));  // offset 1
  std::vector<std::string> after;
  for (int i = 0; i < 4; ++i) {
    after.push_back(base::Sprintf("after-%d", i));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", after.back()}, {"count", "1"}}, 0));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& u : after) {
          if (Rows(u) != 1) return false;
        }
        return true;
      },
      kWait))
      << Tail(worker_->Stdout());
  // While the broker is silent the commit stays at the bad event, however
  // many commit intervals pass.
  int64_t highest = -1;
  while (Clock::now() < silent + 8s) {
    highest = std::max(highest, Committed(0));
    std::this_thread::sleep_for(200ms);  // sampling a value that must not move
  }
  EXPECT_LE(highest, 1) << "committed past the unacknowledged dead letter";
  std::this_thread::sleep_until(silent + 10s);  // the length of the silence: the fault itself
  ASSERT_FALSE(stack_->kafka().SetBrokerRtt(2, 0));

  ASSERT_TRUE(Eventually([&] { return Committed(0) == 6; }, 60s)) << Committed(0) << "\n" << Tail(worker_->Stdout());
  const int64_t to_commit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent).count();
  const auto letters = Read(kDeadTopic);
  ASSERT_EQ(letters.size(), 1u) << "the dead letter was duplicated or lost";
  EXPECT_EQ(letters[0].value, "not json");
  EXPECT_EQ(devkit::deadletters::Header(letters[0], "roomsub.offset"), "1");
  for (const auto& u : after) EXPECT_EQ(Rows(u), 1) << u;
  Report("highest_commit_while_silent", highest);
  Report("silence_to_commit_ms", to_commit_ms);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// A row lock held for 20 s over a Confirm's row, with a lock-wait time-out
// of 2 s and roomsub_retry_limit_seconds=5: the Confirm becomes a
// retry_limit dead letter after about 5 s, nothing is shipped for it, and
// later events of other rooms go on. Once the lock is gone the dead letter
// is replayed with the devkit tool and handled once: the row is used and
// one entry shipped.
TEST_P(DeadLetterFault, ALockOutlastingTheRetryLimitIsDeadLetteredAndReplayedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterStack({.private_mysql = true}));
  ASSERT_FALSE(stack_->db().Exec("SET GLOBAL innodb_lock_wait_timeout = 2").err);
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterWorker(true, 5));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "locked"}, {"count", "3"}}));
  ASSERT_TRUE(Eventually([&] { return Rows("locked") == 1; }, kWait)) << Tail(worker_->Stdout());

  auto holder = sql::Pool::Open(stack_->database().config());
  ASSERT_FALSE(holder.err) << holder.err.text();
  holder.value->SetMaxOpen(1);
  holder.value->SetMaxIdle(1);
  ASSERT_FALSE(holder.value->Exec("BEGIN").err);
  ASSERT_FALSE(holder.value->Exec("UPDATE pre_authorization_info SET count = count WHERE uuid = ?", {"locked"}).err);
  const auto locked = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "locked"}}));
  ASSERT_TRUE(worker_->WaitStdout("waits for the database", kWait)) << Tail(worker_->Stdout());
  const auto first_failure = Clock::now();
  // Dissolves of other rooms, without a notice: their table is not the one
  // locked (the lock holds gaps of the pre-authorisation table's uuid index).
  std::vector<std::string> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(base::Sprintf("other-room-%d", i));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"}, {"uuid", others.back()}, {"reason", "1"}}));
  }
  ASSERT_TRUE(worker_->WaitStdout("passed over (retry_limit)", 30s)) << Tail(worker_->Stdout());
  const int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_failure).count();
  ASSERT_TRUE(Eventually([&] { return End(kDeadTopic, 0) == 1; }, kWait));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& u : others) {
          if (!HasDissolveRow(u)) return false;
        }
        return true;
      },
      kWait))
      << "later rooms did not go on:\n"
      << Tail(worker_->Stdout());
  EXPECT_LT(Clock::now(), locked + 20s) << "they went on only after the lock";
  EXPECT_GE(limit_ms, 3000) << "passed over well before the limit";
  EXPECT_LE(limit_ms, 15000);
  const auto letters = Read(kDeadTopic);
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(devkit::deadletters::Header(letters[0], "roomsub.reason"), "retry_limit");
  EXPECT_GE(std::stoll(devkit::deadletters::Header(letters[0], "roomsub.attempts")), 2);
  EXPECT_NE(devkit::deadletters::Header(letters[0], "roomsub.error").find("Lock wait timeout"), std::string::npos)
      << devkit::deadletters::Header(letters[0], "roomsub.error");
  EXPECT_EQ(Preauth("locked")["type"], "0") << "the dead-lettered Confirm took effect";
  EXPECT_EQ(stack_->sink().entry_count(), 0);

  std::this_thread::sleep_until(locked + 20s);  // the length of the lock: the fault itself
  ASSERT_FALSE(holder.value->Exec("COMMIT").err);
  devkit::deadletters::Selection s;
  s.reasons = {"retry_limit"};
  auto [replayed, err] = devkit::deadletters::Replay(stack_->bootstrap(), kDeadTopic, s);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(replayed.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Preauth("locked")["type"] == "1"; }, kWait)) << Tail(worker_->Stdout());
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  EXPECT_EQ(stack_->sink().entry_count(), 1) << "the replayed Confirm was handled more than once";
  EXPECT_EQ(End(kDeadTopic, 0), 1) << "the replay was dead-lettered again";
  Report("first_failure_to_dead_letter_ms", limit_ms);
  Report("sink_entries", stack_->sink().entry_count());
}

// The database down for 10 s with the same settings: the events wait it
// out, none is dead-lettered, every one is stored once.
TEST_P(DeadLetterFault, ADatabaseOutageIsWaitedOutWithoutDeadLetters) {
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterStack({.private_mysql = true}));
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterWorker(true, 5));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "up"}, {"count", "1"}}));
  ASSERT_TRUE(Eventually([&] { return Rows("up") == 1; }, kWait));
  const auto down = Clock::now();
  ASSERT_FALSE(stack_->private_server()->Stop());
  std::vector<std::string> uuids;
  for (int i = 0; i < 8; ++i) {
    uuids.push_back(base::Sprintf("outage-%d", i));
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuids.back()}, {"count", "1"}}));
  }
  ASSERT_TRUE(worker_->WaitStdout("failed (connection)", kWait)) << Tail(worker_->Stdout());
  std::this_thread::sleep_until(down + 10s);  // the length of the outage: the fault itself
  ASSERT_FALSE(stack_->private_server()->Restart());
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& u : uuids) {
          if (Rows(u) != 1) return false;
        }
        return true;
      },
      60s))
      << Tail(worker_->Stdout());
  ASSERT_TRUE(Eventually([&] { return CommittedToTheEnd(1); }, kWait));
  EXPECT_EQ(End(kDeadTopic, 0), 0) << "an outage was dead-lettered";
  EXPECT_EQ(Count(worker_->Stdout(), "passed over"), 0u) << Tail(worker_->Stdout());
  for (const auto& u : uuids) EXPECT_EQ(Rows(u), 1) << u;
  Report("outage_to_rows_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down).count());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// Without roomsub_dead_letter_topic: the same bad events produce nothing
// anywhere (the dead-letter topic and the notice topic stay empty), the
// design's own lines are there as they were, each bad event has its
// "dropped" line, and the offsets are committed as before (a permanent
// failure is not marked, and the later good event passes it over).
TEST_P(DeadLetterFault, WithoutADeadLetterTopicNothingNewIsProduced) {
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterStack());
  ASSERT_NO_FATAL_FAILURE(StartDeadLetterWorker(false));
  const std::vector<Bad> bad = BadEvents();
  for (const Bad& b : bad) ASSERT_NO_FATAL_FAILURE(PublishRaw(b.value, 0, "k"));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "good"}, {"count", "1"}}, 0));
  ASSERT_TRUE(Eventually([&] { return Rows("good") == 1; }, kWait)) << Tail(worker_->Stdout());
  ASSERT_TRUE(Eventually([&] { return CommittedToTheEnd(1); }, kWait)) << Committed(0);
  ASSERT_TRUE(worker_->WaitStdout("passed over (", kWait, bad.size())) << Tail(worker_->Stdout());
  ASSERT_NO_FATAL_FAILURE(StopInOrder());

  EXPECT_EQ(End(kDeadTopic, 0), 0);
  EXPECT_EQ(End(Stack::kTopicMsg, 0), 0);
  const std::string out = worker_->Stdout();
  const auto lines = LinesWith(out, "passed over (");
  EXPECT_EQ(lines.size(), bad.size());
  for (const auto& l : lines) EXPECT_NE(l.find("), dropped: "), std::string::npos) << l;
  EXPECT_EQ(Count(out, "KafkaWrite family_game json data:"), 3u);
  EXPECT_EQ(Count(out, "family_game Refund data:map[count:1 flag:4] uuid is null"), 1u);
  EXPECT_EQ(Count(out, "family_game Dissolve data:map[flag:3 game_user_id:7] uuid is null"), 1u);
  EXPECT_EQ(Count(out, "family_game CreateRoom author data:"), 1u);
  EXPECT_EQ(Count(out, "handle error: "), 1u);
  EXPECT_EQ(Count(out, "dead-letter"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, DeadLetterFault, testing::Values(1, 8),
                         [](const testing::TestParamInfo<int>& p) { return base::Sprintf("lanes%d", p.param); });

}  // namespace
}  // namespace roomsub::deadletters
