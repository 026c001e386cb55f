// The worker end to end: the built binary runs as a child process against
// a database of its own, the Redis of scripts/test, an in-process Kafka test
// cluster, the devkit configuration server (serving deploy/config.yaml with
// the stack's addresses filled in) and the devkit log sink. Every test owns
// its whole stack, so the cases may run in parallel.
#include <signal.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub::e2e {
using namespace workerstack;
namespace {

constexpr char kMask[] = "******";  // what the configuration block shows for a secret

class WorkerE2E : public WorkerTest {
 protected:
  // The configuration block the worker must print for the stack's document.
  std::string ExpectedBlock() {
    const std::string redis_addr = stack_->redis_addr();
    const std::string mysql = stack_->mysql_addr();
    const std::string db = stack_->database().name();
    std::string b;
    b += "====load config start==================================\n";
    b += " Port:8080\n RunMode:debug\n 跨域处理: cross: true\n 战绩挂载: recordmount: map[1:1 2:0]\n FreeCard:false\n";
    b += " Log:{&{Dir:../log File:roomsub Level:2 SaveFile:false}}\n";
    b += " Brand:{&{ID:1 Tag:club Domain:club.local Name:Club Userfrom:1}}\n";
    b += " Kafka:{&{Brokers:[" + stack_->bootstrap() +
         "] GroupID:roomsub TopicPlayUser:play_user TopicGetui:getui TopicMsg:club_msg TopicFamilyGame:family_game "
         "TopicOpCard:op_card MinBytes:1 MaxBytes:10485760}}\n";
    b += " zhanji mysql :{&{Host:" + mysql + " DBName:zhanji User:root Password:" + kMask +
         " MaxIdleConnection:5 MaxConnection:20}}\n";
    b += " mysql :{&{Host:" + mysql + " DBName:" + db + " User:root Password:" + kMask +
         " MaxIdleConnection:10 MaxConnection:100}}\n";
    b += " redis :{&{Addr:" + redis_addr + " Password:" + kMask + " DB:0 PoolSize:10 PoolTimeout:3}}\n";
    b += " Redis8 :{&{Addr:" + redis_addr + " Password:" + kMask + " DB:8 PoolSize:5 PoolTimeout:3}}\n";
    b += " propServer :{&{Addr:127.0.0.1 Port:9100 TimeOut:5}}\n";
    b += std::string(" admin Gsdk:{&{IP:127.0.0.1 Port:9200 MaxPoolSize:4 AppID:roomsub AuthKey:") + kMask + "}}\n";
    b += " alilog Alilog:{&{Endpoint:" + stack_->sink().endpoint() + " AccessKeyID:e2e-akid AccessKeySecret:" + kMask +
         " Project:club Topic:roomsub}}\n";
    b += "====load config end====================================\n";
    return b;
  }
};

// The start-up output, one event of every kind (and bad ones) through to the
// database, the notice topic and the log sink, and the orderly stop.
TEST_F(WorkerE2E, StartsInOrderAndHandlesEveryKindOfEvent) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartWorker(/*settings_file=*/true));  // corvel.json in the working directory

  // Five registration lines in table order, the banner, the configuration block.
  const std::string out = worker_->Stdout();
  const std::string registrations =
      "注册服务 ======= msgID:1  \n注册服务 ======= msgID:2  \n注册服务 ======= msgID:3  \n"
      "注册服务 ======= msgID:4  \n注册服务 ======= msgID:99  \n";
  ASSERT_TRUE(out.starts_with(registrations)) << out;
  std::smatch banner;
  const std::string rest = out.substr(registrations.size());
  ASSERT_TRUE(std::regex_search(rest, banner,
                                std::regex(R"(^Version: 0\.0\.1\nBuildTime: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d )"
                                           R"(\d{2}:\d{2}:\d{2} \S+ \d{4}\n\n)")))
      << rest;
  EXPECT_TRUE(rest.substr(banner.length()).starts_with(ExpectedBlock())) << "got:\n"
                                                                         << rest.substr(banner.length()) << "\nwant:\n"
                                                                         << ExpectedBlock();

  const Event create1 = {{"flag", "2"},
                         {"uuid", "e2e-room-1"},
                         {"customer", "11"},
                         {"switch", "1"},
                         {"game_id", "101"},
                         {"room_id", "500001"},
                         {"region", "north"},
                         {"count", "4"},
                         {"app", "2"},
                         {"channel", "3"},
                         {"rounds", "8"},
                         {"persons", "4"},
                         {"club_friends_id", "5"},
                         {"roomcode", "123456"},
                         {"tag", "1"},
                         {"layer", "2"},
                         {"color", "3"},
                         {"room_index", "4"},
                         {"game_name", "麻将"},
                         {"time", "2020-06-01 08:30:00"}};
  const std::string bad_json = R"({"flag":"2","uuid":"e2e-bad","count":4})";  // a number is not a text
  ASSERT_NO_FATAL_FAILURE(Publish(create1));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "e2e-room-1"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "e2e-room-2"}, {"count", "3x"}, {"club_friends_id", "5"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "4"}, {"uuid", "e2e-room-2"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"},
                                   {"uuid", "e2e-room-1"},
                                   {"game_user_id", "7"},
                                   {"reason", "300"},
                                   {"club_friends_id", "5"},
                                   {"offline_userid", "8"},
                                   {"offline_time", "1700000000"},
                                   {"first_dissolution", "1"},
                                   {"room_number", "123"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"},
                                   {"uuid", "e2e-room-2"},
                                   {"game_user_id", "8"},
                                   {"reason", "-1"},
                                   {"club_friends_id", "5"},
                                   {"room_number", "124"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", "e2e-room-2"}, {"note", "refund-log"}}));
  ASSERT_FALSE(stack_->PublishEvent(bad_json));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "7"}, {"uuid", "e2e-room-7"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}}));
  // One partition: once the last event's row is there, every event before it was handled.
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "e2e-last"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("e2e-last").empty(); }, kWait)) << worker_->Stdout();

  // CreateRoom: every column from the event; Confirm: used.
  auto room1 = Preauth("e2e-room-1");
  for (const auto& [key, value] : create1) {
    if (key == "flag") continue;
    EXPECT_EQ(room1[key], value) << key;
  }
  EXPECT_EQ(room1["type"], "1");
  // Missing and malformed numbers become 0; Refund: refunded.
  auto room2 = Preauth("e2e-room-2");
  EXPECT_EQ(room2["count"], "0");
  EXPECT_EQ(room2["tag"], "0");
  EXPECT_EQ(room2["room_index"], "0");
  EXPECT_EQ(room2["type"], "-1");
  EXPECT_TRUE(Preauth("e2e-bad").empty()) << "an undecodable event must not reach the database";

  // Dissolve: the reason kept in 8 bits, every member stored.
  auto d1 = DissolveRow("e2e-room-1");
  EXPECT_EQ(d1["room_number"], "123");
  EXPECT_EQ(d1["playerid"], "7");
  EXPECT_EQ(d1["reason"], "44");
  EXPECT_EQ(d1["club_friend_id"], "5");
  EXPECT_EQ(d1["offline_userid"], "8");
  EXPECT_EQ(d1["offline_time"], "1700000000");
  EXPECT_EQ(d1["first_dissolution"], "1");
  auto d2 = DissolveRow("e2e-room-2");
  EXPECT_EQ(d2["playerid"], "8");
  EXPECT_EQ(d2["reason"], "-1");

  // The manager's dissolve published exactly one notice; the member's none.
  const std::string notice =
      "{\"content\":\"竞技场[A1\\u003cb\\u003e\\u0026]管理员(7),解散了房间（123）\","
      "\"ids\":[42],\"title\":\"管理员解散房间\"}";
  auto notices = stack_->notices().Read(1, kWait);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], notice);
  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  EXPECT_EQ(published.value, 1);

  // The confirmed game at the log sink: one entry with the 16 pairs.
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  auto entries = stack_->sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  const logsink::SinkEntry& e = entries[0];
  EXPECT_EQ(e.project, "club");
  EXPECT_EQ(e.logstore, "promoter_game_room_logs");
  EXPECT_EQ(e.topic, "roomsub");
  EXPECT_EQ(e.source, "127.0.0.1");
  EXPECT_NEAR(static_cast<double>(e.time), static_cast<double>(std::time(nullptr)), 300);
  std::map<std::string, std::string> pairs(e.contents.begin(), e.contents.end());
  EXPECT_EQ(e.contents.size(), 16u);
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"uuid", "Orblye2e-room-1"},
                                                       {"endtime", "2020-06-01 08:30:00"},
                                                       {"time", "2020-06-01 08:30:00"},
                                                       {"count", "4"},
                                                       {"region", "north"},
                                                       {"channel", "3"},
                                                       {"app", "2"},
                                                       {"game_id", "101"},
                                                       {"type", "1"},
                                                       {"club_friends_id", "5"},
                                                       {"id", room1["id"]},
                                                       {"rounds", "8"},
                                                       {"persons", "4"},
                                                       {"promoter", "0"},
                                                       {"user_id", "0"},
                                                       {"switch", "1"}}));

  // The lines of RefundLog and of the bad events.
  const std::string log = worker_->Stdout();
  EXPECT_EQ(LinesWith(log, "family_game RefundLog data:map[flag:99 note:refund-log uuid:e2e-room-2]").size(), 1u);
  EXPECT_EQ(LinesWith(log, "family_game Confirm data:map[flag:1] uuid is null").size(), 1u);
  EXPECT_EQ(LinesWith(log, std::string("KafkaWrite family_game json data:") + bad_json).size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "family_game flag not found data:" + Json({{"flag", "7"}, {"uuid", "e2e-room-7"}})).size(),
            1u)
      << log;
  EXPECT_TRUE(LinesWith(log, "handle error").empty()) << log;

  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  ExpectNoSecrets();
}

// Brand ID is read afresh for every event: 2 ships nothing to the log
// service (a notice still goes), 3 sends no notice (the game is shipped).
TEST_F(WorkerE2E, BrandIdChangeAppliesToTheNextEvent) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  auto manager_dissolves = [](const std::string& uuid) {
    return Event{{"flag", "3"}, {"uuid", uuid}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", uuid}};
  };

  ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", "2", " Brand:{&{ID:2 "));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "brand2"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "brand2"}}));
  ASSERT_NO_FATAL_FAILURE(Publish(manager_dissolves("brand2")));
  ASSERT_TRUE(Eventually([&] { return HasDissolveRow("brand2"); }, kWait)) << worker_->Stdout();
  EXPECT_EQ(Preauth("brand2")["type"], "1") << "brand 2 still marks the card used";
  EXPECT_EQ(stack_->notices().Read(1, kWait).size(), 1u) << "brand 2 still notifies";

  ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", "3", " Brand:{&{ID:3 "));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "brand3"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "brand3"}}));
  ASSERT_NO_FATAL_FAILURE(Publish(manager_dissolves("brand3")));
  ASSERT_TRUE(Eventually([&] { return HasDissolveRow("brand3"); }, kWait)) << worker_->Stdout();
  // The notice is sent before the row is inserted, so none can still come.
  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  EXPECT_EQ(published.value, 1) << "brand 3 must not notify";

  // Only the game confirmed under brand 3 reaches the sink. Both entries
  // would travel through the same producer, the earlier one first.
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  auto entries = stack_->sink().entries();
  ASSERT_EQ(entries.size(), 1u);
  std::map<std::string, std::string> pairs(entries[0].contents.begin(), entries[0].contents.end());
  EXPECT_EQ(pairs["uuid"], "Orblybrand3");

  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// The log level follows the configuration while the worker runs: at 3 the
// dispatcher's debug line shows every raw event, at 2 it is gone again.
TEST_F(WorkerE2E, LogLevelChangeTurnsDebugLinesOnAndOff) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  auto refund_log = [&](const std::string& uuid) {
    const size_t seen = Count(worker_->Stdout(), "family_game RefundLog data:map[flag:99 uuid:" + uuid + "]");
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", uuid}}));
    ASSERT_TRUE(worker_->WaitStdout("family_game RefundLog data:map[flag:99 uuid:" + uuid + "]", kWait, seen + 1));
  };
  auto debug_lines = [&](const std::string& uuid) {
    return LinesWith(worker_->Stdout(), "【family_game】:" + Json({{"flag", "99"}, {"uuid", uuid}}));
  };

  ASSERT_NO_FATAL_FAILURE(refund_log("level2"));
  EXPECT_TRUE(debug_lines("level2").empty());
  EXPECT_TRUE(LinesWith(worker_->Stdout(), "[DBG]").empty());

  ASSERT_NO_FATAL_FAILURE(
      ChangeConfig("log", "level", "3", " Log:{&{Dir:../log File:roomsub Level:3 SaveFile:false}}"));
  ASSERT_NO_FATAL_FAILURE(refund_log("level3"));
  auto lines = debug_lines("level3");
  ASSERT_EQ(lines.size(), 1u) << worker_->Stdout();
  EXPECT_NE(lines[0].find("[DBG]"), std::string::npos) << lines[0];

  ASSERT_NO_FATAL_FAILURE(
      ChangeConfig("log", "level", "2", " Log:{&{Dir:../log File:roomsub Level:2 SaveFile:false}}"));
  ASSERT_NO_FATAL_FAILURE(refund_log("level2-again"));
  EXPECT_TRUE(debug_lines("level2-again").empty());

  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// SIGINT while a handler waits on a row lock: the first two stop lines come
// at once, "Waitgroup all kafka done" only once the handler has finished, a
// second SIGINT changes nothing, and the marked offsets are committed on the
// way out.
TEST_F(WorkerE2E, SigintWhileAHandlerRunsWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  const Event create = {{"flag", "2"}, {"uuid", "held"}};
  const Event confirm = {{"flag", "1"}, {"uuid", "held"}};
  ASSERT_NO_FATAL_FAILURE(Publish(create));
  ASSERT_TRUE(Eventually([&] { return !Preauth("held").empty(); }, kWait));

  // The test's own connection locks the row, so the Confirm's UPDATE waits.
  auto locker = sql::Pool::Open(stack_->database().config());
  ASSERT_FALSE(locker.err) << locker.err.text();
  locker.value->SetMaxOpen(1);
  locker.value->SetMaxIdle(1);
  ASSERT_FALSE(locker.value->Exec("BEGIN").err);
  auto locked = QueryOne(*locker.value, "SELECT id FROM pre_authorization_info WHERE uuid = ? FOR UPDATE", {"held"});
  ASSERT_FALSE(locked.empty());
  ASSERT_NO_FATAL_FAILURE(Publish(confirm));
  // The handler's UPDATE is then in progress on the server, and stays so.
  ASSERT_TRUE(Eventually(
      [&] {
        return QueryInt(stack_->db(),
                        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE "
                        "'UPDATE `pre_authorization_info` SET `type` = ?%'",
                        {stack_->database().name()}) == 1;
      },
      kWait))
      << "the Confirm handler never waited on the lock:\n"
      << worker_->Stdout();

  worker_->Signal(SIGINT);
  ASSERT_TRUE(worker_->WaitStderr("To send cancel signal", 5s)) << worker_->Stderr();
  // A second interrupt during the stop is absorbed.
  worker_->Signal(SIGINT);
  EXPECT_FALSE(worker_->WaitExit(500ms).has_value()) << "a second SIGINT ended the worker";
  EXPECT_EQ(Count(worker_->Stderr(), "Waitgroup all kafka done"), 0u) << "the stop did not wait for the handler";
  EXPECT_EQ(Preauth("held")["type"], "0");

  ASSERT_FALSE(locker.value->Exec("COMMIT").err);
  auto status = worker_->WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << worker_->Stderr();
  EXPECT_EQ(*status, 0);
  ExpectStopLines(worker_->Stderr());
  EXPECT_EQ(Preauth("held")["type"], "1") << "the handler in hand was finished";
  (void)locker.value->Close();

  // Both events are marked and, since the stop waits for the consumer's
  // close, committed: a restart of the group resumes after them.
  auto committed = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, 0);
  ASSERT_FALSE(committed.err) << committed.err.text();
  EXPECT_EQ(committed.value, 2);
}

// A manager's dissolve whose insert fails: the notice is already out, the
// handler's error is logged and the event stays unmarked, so the committed
// offset stops before it.
TEST_F(WorkerE2E, DissolveInsertFailureAfterTheNoticeLeavesTheEventUnmarked) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartWorker());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "99"}, {"uuid", "before"}}));
  ASSERT_TRUE(worker_->WaitStdout("family_game RefundLog data:map[flag:99 uuid:before]", kWait));
  auto dropped = stack_->db().Exec("DROP TABLE game_dissolve_reason");
  ASSERT_FALSE(dropped.err) << dropped.err.text();

  ASSERT_NO_FATAL_FAILURE(
      Publish({{"flag", "3"}, {"uuid", "r9"}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", "9"}}));
  ASSERT_TRUE(worker_->WaitStdout(
      "family_game InsterDissolveReason data:map[club_friends_id:5 flag:3 game_user_id:7 room_number:9 uuid:r9] err:",
      kWait))
      << worker_->Stdout();
  auto notices = stack_->notices().Read(1, kWait);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("管理员(7),解散了房间（9）"), std::string::npos) << notices[0];

  ASSERT_NO_FATAL_FAILURE(StopInOrder());
  auto committed = CommittedOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, 0);
  ASSERT_FALSE(committed.err) << committed.err.text();
  EXPECT_EQ(committed.value, 1) << "the failed dissolve must not be marked";
}

// A MySQL or Redis server that cannot be reached at start ends the worker
// with status 0 after its one error line; no consumer starts.
TEST_F(WorkerE2E, StartupFailureEndsWithoutAConsumer) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  struct Case {
    const char* section;
    const char* key;
    const char* line;
    bool mysql_closed;
  };
  const Case cases[] = {
      {"mysql", "host", "server start failed when mysql init:", false},
      {"redis", "addr", "server start failed when redis init:", true},
  };
  const std::string good = stack_->config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto port = sqltest::FreePort();  // nothing listens there
    ASSERT_FALSE(port.err);
    stack_->config() = good;
    ASSERT_TRUE(stack_->SetConfig(c.section, c.key, base::Sprintf("\"127.0.0.1:%d\"", port.value)));
    stack_->PublishConfig();
    auto w = stack_->StartWorker();
    ASSERT_FALSE(w.err) << w.err.text();
    worker_ = std::move(w.value);

    auto status = worker_->WaitExit(kWait);
    ASSERT_TRUE(status.has_value()) << "the worker did not end:\n" << worker_->Stdout();
    EXPECT_EQ(*status, 0);
    const std::string out = worker_->Stdout();
    EXPECT_NE(out.find("Version: 0.0.1\n"), std::string::npos);
    auto failed = LinesWith(out, c.line);
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_NE(failed[0].find("[ERR]"), std::string::npos) << failed[0];
    EXPECT_EQ(out.find("starts up kafka consumer"), std::string::npos) << out;
    EXPECT_EQ(out.find("db close success!") != std::string::npos, c.mysql_closed) << out;
    for (const char* stop : {"Received the signal", "To send cancel signal", "Waitgroup all kafka done"}) {
      EXPECT_EQ(worker_->Stderr().find(stop), std::string::npos) << worker_->Stderr();
    }
    ExpectNoSecrets();
  }
}

}  // namespace
}  // namespace roomsub::e2e
