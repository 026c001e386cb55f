// The handlers on the process's edges against a real MariaDB server loaded
// with deploy/schema.sql: what each one writes, the pair it returns and its
// own log lines. The
// configuration holds no sections here, so the brand reads as ID 0 and no
// log-service producer exists (a record to ship is dropped with a warning
// line, which shows that it was shipped).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/handler/kafkagame/attempt.h"
#include "internal/handler/kafkagame/handlers.h"
#include "internal/handler/kafkagame/process/process_edges.h"
#include "lib/logs/logs.h"
#include "pkg/dbx/dbx.h"
#include "pkg/kafka/notifier.h"
#include "pkg/kafka/send.h"
#include "platform/base/testing/free_port.h"
#include "platform/sql/testing/sqltest.h"

namespace kafkagame {
namespace {

class HandlersDB : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Init("/tmp", "kafkagame_db_test", 2, false);
    auto env = sqltest::FromEnv();
    ASSERT_FALSE(env.err) << env.err.text();
    auto tmp = sqltest::TempDatabase::Create(env.value.server, "handlerstest", env.value.schema_file);
    ASSERT_FALSE(tmp.err) << tmp.err.text();
    tmp_ = std::move(tmp.value);
    dbx::ClubDB.reset();
    const auto& s = env.value.server;
    base::Error err = dbx::ConnMySQL(s.host + ":" + std::to_string(s.port), tmp_->name(), s.user, s.password, 0, 0);
    ASSERT_FALSE(err) << err.text();
  }
  void TearDown() override {
    if (dbx::ClubDB) dbx::ClubDB->Close();
    dbx::ClubDB.reset();
  }

  // Runs `h` on `e`; the log output goes to *out.
  std::pair<bool, base::Error> Run(FamilyGameHandler& h, Event e, std::string* out) {
    std::pair<bool, base::Error> got;
    testing::internal::CaptureStdout();
    got = h.HandleMessage(e);
    *out = testing::internal::GetCapturedStdout();
    return got;
  }

  std::map<std::string, std::string> Row(const std::string& table, const std::string& uuid) {
    std::map<std::string, std::string> out;
    auto rows = tmp_->pool().Query("SELECT * FROM " + table + " WHERE uuid = ?", {{uuid}});
    EXPECT_FALSE(rows.err);
    if (rows.err) return out;
    auto cols = rows.value.Columns().value;
    if (rows.value.Next()) {
      auto v = rows.value.Values();
      for (size_t i = 0; i < cols.size(); ++i) out[cols[i]] = v[i].null() ? "NULL" : v[i].Text();
    }
    return out;
  }

  void Exec(const std::string& q) {
    auto r = tmp_->pool().Exec(q);
    ASSERT_FALSE(r.err) << q << ": " << r.err.text();
  }

  std::unique_ptr<sqltest::TempDatabase> tmp_;
};

// A present but empty uuid is acted on; a missing one gets its line only.
TEST_F(HandlersDB, EmptyUuidIsActedOnMissingUuidIsNot) {
  CreateRoom create(process::ProcessEdges());
  Confirm confirm(process::ProcessEdges());
  Refund refund(process::ProcessEdges());
  Dissolve dissolve(process::ProcessEdges());
  std::string out;
  auto got = Run(create, {{"flag", "2"}, {"uuid", ""}}, &out);
  ASSERT_TRUE(got.first);
  ASSERT_FALSE(got.second) << got.second.text();
  ASSERT_EQ(Row("pre_authorization_info", "")["type"], "0");

  got = Run(confirm, {{"flag", "1"}, {"uuid", ""}}, &out);
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
  EXPECT_EQ(out.find("uuid is null"), std::string::npos) << out;
  EXPECT_EQ(Row("pre_authorization_info", "")["type"], "1");
  // Brand 0 ships the non-empty record (here: dropped for want of a producer).
  EXPECT_NE(out.find("SendLog table:promoter_game_room_logs no log producer"), std::string::npos) << out;

  got = Run(refund, {{"flag", "4"}, {"uuid", ""}}, &out);
  EXPECT_TRUE(got.first);
  EXPECT_EQ(out.find("uuid is null"), std::string::npos) << out;
  EXPECT_EQ(Row("pre_authorization_info", "")["type"], "-1");

  got = Run(dissolve, {{"flag", "3"}, {"uuid", ""}, {"room_number", "r0"}}, &out);
  EXPECT_TRUE(got.first);
  EXPECT_EQ(out.find("uuid is null"), std::string::npos) << out;
  EXPECT_EQ(Row("game_dissolve_reason", "")["room_number"], "r0");

  struct Missing {
    FamilyGameHandler* h;
    const char* line;
  };
  for (const Missing& m : {Missing{&confirm, "[ERR] kafkagame::Confirm::HandleMessage("},
                           Missing{&refund, "[ERR] kafkagame::Refund::HandleMessage("},
                           Missing{&dissolve, "[ERR] kafkagame::Dissolve::HandleMessage("}}) {
    SCOPED_TRACE(m.line);
    got = Run(*m.h, {{"flag", "x"}, {"room_id", "9"}}, &out);
    EXPECT_TRUE(got.first);
    EXPECT_FALSE(got.second);
    EXPECT_NE(out.find(m.line), std::string::npos) << out;
  }
  EXPECT_NE(out.find("): family_game Dissolve data:map[flag:x room_id:9] uuid is null\n"), std::string::npos) << out;
  EXPECT_EQ(Row("pre_authorization_info", "")["type"], "-1");
}

// Without a dissolving player (missing, 0 or negative) no notice is due and
// the row is still inserted; the reason keeps its low 8 bits.
TEST_F(HandlersDB, DissolveStoresTheReasonRow) {
  Dissolve dissolve(process::ProcessEdges());
  struct Case {
    Event event;
    std::string playerid, reason;
  };
  const Case cases[] = {
      {{{"uuid", "d1"}, {"reason", "300"}, {"game_user_id", "0"}}, "0", "44"},
      {{{"uuid", "d2"}, {"reason", "-1"}}, "0", "-1"},
      {{{"uuid", "d3"},
        {"reason", "abc"},
        {"club_friends_id", "5"},
        {"offline_userid", "8"},
        {"offline_time", "1700000000"},
        {"first_dissolution", "1"},
        {"room_number", "123"}},
       "0",
       "0"},
      {{{"uuid", "d4"}, {"reason", "200"}, {"game_user_id", "-3"}}, "-3", "-56"},
  };
  for (const Case& c : cases) {
    const std::string uuid = c.event.at("uuid");
    SCOPED_TRACE(uuid);
    std::string out;
    auto got = Run(dissolve, c.event, &out);
    EXPECT_TRUE(got.first);
    EXPECT_FALSE(got.second) << got.second.text();
    EXPECT_EQ(out, "") << "a line of its own, or of a lookup or a notice";
    auto row = Row("game_dissolve_reason", uuid);
    EXPECT_EQ(row["playerid"], c.playerid);
    EXPECT_EQ(row["reason"], c.reason);
  }
  auto d3 = Row("game_dissolve_reason", "d3");
  EXPECT_EQ(d3["club_friend_id"], "5");
  EXPECT_EQ(d3["offline_userid"], "8");
  EXPECT_EQ(d3["offline_time"], "1700000000");
  EXPECT_EQ(d3["first_dissolution"], "1");
  EXPECT_EQ(d3["room_number"], "123");
}

// The two insert failures leave the event unmarked and log the event.
TEST_F(HandlersDB, InsertFailuresReturnFalseWithTheError) {
  CreateRoom create(process::ProcessEdges());
  Dissolve dissolve(process::ProcessEdges());
  std::string out;
  auto ok = Run(create, {{"flag", "2"}, {"uuid", "c1"}}, &out);
  EXPECT_TRUE(ok.first);
  EXPECT_FALSE(ok.second);

  ASSERT_NO_FATAL_FAILURE(Exec("DROP TABLE pre_authorization_info"));
  ASSERT_NO_FATAL_FAILURE(Exec("DROP TABLE game_dissolve_reason"));
  auto got = Run(create, {{"flag", "2"}, {"uuid", "c2"}}, &out);
  EXPECT_FALSE(got.first);
  ASSERT_TRUE(got.second);
  EXPECT_NE(out.find("): family_game CreateRoom author data:map[flag:2 uuid:c2] err:" + got.second.text() + "\n"),
            std::string::npos)
      << out;

  got = Run(dissolve, {{"flag", "3"}, {"uuid", "c2"}}, &out);
  EXPECT_FALSE(got.first);
  ASSERT_TRUE(got.second);
  EXPECT_NE(out.find("): family_game InsterDissolveReason data:map[flag:3 uuid:c2] err:" + got.second.text() + "\n"),
            std::string::npos)
      << out;
}

// A manager's Dissolve whose notice cannot be delivered (no producer can be
// made: nothing listens) fails before its insert, at the connection level
// and at the notice's step, so that the event is tried again with the
// notice; one whose notice an earlier attempt delivered inserts its row
// without sending it again.
TEST_F(HandlersDB, ADissolveCountsItsNoticeOnlyOnceDelivered) {
  Exec("INSERT INTO club_friends (id, manage_game_user_id, `union`, name) VALUES (5, 42, 1, 'c')");
  Exec("INSERT INTO club_member_friends (club_friends_id, game_user_id, is_manage, remark) VALUES (5, 7, 1, 'm')");
  kafka::Notifier notifier([] { return std::vector<std::string>{base::RefusingLoopbackAddress()}; });
  kafka::SetNotifier(&notifier);
  struct Case {
    std::string uuid;
    bool notice_sent_before;
    bool commit;
    bool row;
  };
  const Case cases[] = {{"n-undelivered", false, false, false}, {"n-delivered-before", true, true, true}};
  Dissolve dissolve(process::ProcessEdges());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    Attempt attempt;
    attempt.notice_sent = c.notice_sent_before;
    AttemptScope scope(&attempt);
    std::string out;
    testing::internal::CaptureStderr();
    auto got = Run(dissolve, {{"flag", "3"}, {"uuid", c.uuid}, {"game_user_id", "7"}, {"club_friends_id", "5"}}, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.first, c.commit);
    EXPECT_EQ(!Row("game_dissolve_reason", c.uuid).empty(), c.row);
    if (c.notice_sent_before) {
      EXPECT_FALSE(got.second) << got.second.text();
      EXPECT_EQ(err, "") << "the notice was sent again";
      continue;
    }
    ASSERT_TRUE(got.second);
    EXPECT_EQ(got.second.failure_class(), base::FailureClass::kConnection);
    EXPECT_EQ(attempt.failed_step, FailedStep::kNotice);
    EXPECT_FALSE(attempt.notice_sent);
    EXPECT_NE(err.find("kafak producer create fail. err: "), std::string::npos) << err;
  }
  kafka::SetNotifier(nullptr);
}

TEST_F(HandlersDB, RefundLogLogsAnyEvent) {
  RefundLog h;
  std::string out;
  auto got = Run(h, {{"flag", "99"}}, &out);
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second);
  EXPECT_NE(out.find(" [INF] kafkagame::RefundLog::HandleMessage("), std::string::npos) << out;
  EXPECT_NE(out.find("): family_game RefundLog data:map[flag:99]\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kafkagame
