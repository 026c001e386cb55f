// The handlers on small fakes of their edges, for the faults the whole
// stack shows only with difficulty: a notice or a statement failing once
// between attempts, a log entry still on its way, a brand that ships or
// notifies nothing. The notice's text and escaping are checked here too.
#include "internal/handler/kafkagame/handlers.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/handler/kafkagame/attempt.h"
#include "lib/logs/logs.h"
#include "types/constant/constant.h"

namespace kafkagame {
namespace {

base::Error Transient(const char* what) { return base::Error::New(what).WithClass(base::FailureClass::kTransient); }
base::Error Connection(const char* what) { return base::Error::New(what).WithClass(base::FailureClass::kConnection); }
base::Error Permanent(const char* what) { return base::Error::New(what).WithClass(base::FailureClass::kPermanent); }

// A club database in memory: one room, one member, one club; each operation
// fails as scripted (FailNext) and is named in `calls` when called.
class FakeStore : public ClubStore {
 public:
  void FailNext(const std::string& op, base::Error err) { failures_[op].push_back(std::move(err)); }
  int Calls(const std::string& op) const {
    int n = 0;
    for (const std::string& c : calls) n += c == op;
    return n;
  }

  base::Result<int64_t> CreateAuthor(const Event& data) override {
    if (base::Error e = Take("CreateAuthor")) return {0, e};
    types[data.at("uuid")] = 0;
    return 1;
  }
  base::Result<bool> HasAuthor(const Event& data) override {
    if (base::Error e = Take("HasAuthor")) return {false, e};
    return types.contains(data.at("uuid"));
  }
  base::Result<int64_t> ConfirmUseCard(const std::string& uuid) override { return SetType("ConfirmUseCard", uuid, 1); }
  base::Result<int64_t> RefundCard(const std::string& uuid) override { return SetType("RefundCard", uuid, -1); }
  base::Result<PreauthRecord> GetOnePreauth(const std::string& uuid) override {
    if (base::Error e = Take("GetOnePreauth")) return {PreauthRecord{}, e};
    return PreauthRecord{{"uuid", "Orbly" + uuid}, {"type", std::to_string(types[uuid])}};
  }
  base::Result<int64_t> InsterDissolveReason(const models::GameDissolveReason& reason) override {
    if (base::Error e = Take("InsterDissolveReason")) return {0, e};
    reasons.push_back(reason);
    return static_cast<int64_t>(reasons.size());
  }
  base::Result<bool> IsStored(const models::GameDissolveReason& reason) override {
    if (base::Error e = Take("IsStored")) return {false, e};
    for (const auto& r : reasons) {
      if (r.UUID == reason.UUID) return true;
    }
    return false;
  }
  base::Result<models::ClubMember> GetClubMemberInfo(uint32_t, uint32_t) override {
    if (base::Error e = Take("GetClubMemberInfo")) return {models::ClubMember{}, e};
    return member;
  }
  base::Result<std::tuple<int64_t, int64_t, std::string>> GetManageID(uint32_t) override {
    if (base::Error e = Take("GetManageID")) return {std::tuple<int64_t, int64_t, std::string>{}, e};
    return club;
  }

  std::map<std::string, int64_t> types;  // uuid -> type of the room's row
  std::vector<models::GameDissolveReason> reasons;
  models::ClubMember member;
  std::tuple<int64_t, int64_t, std::string> club{42, 1, "A1"};
  std::vector<std::string> calls;

 private:
  base::Error Take(const std::string& op) {
    calls.push_back(op);
    auto& q = failures_[op];
    if (q.empty()) return {};
    base::Error e = q.front();
    q.pop_front();
    return e;
  }
  base::Result<int64_t> SetType(const std::string& op, const std::string& uuid, int64_t type) {
    if (base::Error e = Take(op)) return {0, e};
    auto it = types.find(uuid);
    if (it == types.end()) return 0;
    it->second = type;
    return 1;
  }
  std::map<std::string, std::deque<base::Error>> failures_;
};

// A notice topic whose first `fail_first` sends are not delivered.
class FakeNotices : public NoticeSender {
 public:
  base::Error SendMessage(const std::string& topic, const std::string& text) override {
    ++sends;
    if (fail_first > 0) {
      --fail_first;
      return Connection("notice not delivered");
    }
    delivered.emplace_back(topic, text);
    return {};
  }
  int fail_first = 0;
  int sends = 0;
  std::vector<std::pair<std::string, std::string>> delivered;  // (topic, text)
};

// A log service that takes every entry and holds its report until Report(),
// or, with `taking` false, has nothing to ship to.
class FakeLogService : public LogSender {
 public:
  bool SendLog(const std::string& logstore, const std::string& source, const PreauthRecord& record,
               std::function<void(bool)> done) override {
    entries.push_back({logstore, source, record});
    if (!taking) return false;
    if (done) pending.push_back(std::move(done));
    return true;
  }
  void Report(bool delivered) {
    auto done = std::move(pending.front());
    pending.pop_front();
    done(delivered);
  }
  struct Entry {
    std::string logstore, source;
    PreauthRecord record;
  };
  bool taking = true;
  std::vector<Entry> entries;
  std::deque<std::function<void(bool)>> pending;
};

class FakeSettings : public HandlerSettings {
 public:
  int64_t BrandID() override {
    ++brand_reads;
    return brand;
  }
  std::string NoticeTopic() override { return "notices-under-test"; }
  int64_t brand = 0;
  int brand_reads = 0;
};

class HandlersOnFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Init("/tmp", "kafkagame_test", 2, false);
    constant::Init();
  }

  Edges edges() { return Edges{&store_, &notices_, &log_service_, &settings_}; }

  // Runs `h` on `e` as the per-event function does: attempts one after
  // another until one asks for the commit (at most `max`), each attempt a
  // fresh Attempt told of the earlier ones. The verdicts, in order.
  std::vector<std::pair<bool, base::Error>> Attempts(FamilyGameHandler& h, const Event& e, int max = 6) {
    std::vector<std::pair<bool, base::Error>> out;
    bool notice_sent = false;
    for (int i = 0; i < max; ++i) {
      Attempt attempt;
      attempt.possibly_handled = i > 0;
      attempt.notice_sent = notice_sent;
      AttemptScope scope(&attempt);
      Event copy = e;
      out.push_back(h.HandleMessage(copy));
      notice_sent = attempt.notice_sent;
      if (out.back().first) break;
    }
    return out;
  }

  FakeStore store_;
  FakeNotices notices_;
  FakeLogService log_service_;
  FakeSettings settings_;
};

const Event kManagersDissolve = {
    {"flag", "3"}, {"uuid", "d-1"}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", "123"}};

// Whatever fails between the attempts of a manager's Dissolve, the notice is
// delivered once and the row inserted once: an attempt whose notice failed
// sends it again, one after the notice went out does not.
TEST_F(HandlersOnFakes, ADissolveRetriedDeliversItsNoticeOnce) {
  struct Row {
    const char* name;
    int notice_failures;
    std::vector<std::pair<std::string, base::Error>> store_failures;
    int attempts;
  };
  const Row rows[] = {
      {"the notice fails once", 1, {}, 2},
      {"the notice fails once, then the insert", 1, {{"InsterDissolveReason", Transient("lock wait")}}, 3},
      {"the insert fails twice",
       0,
       {{"InsterDissolveReason", Connection("gone")}, {"InsterDissolveReason", Transient("deadlock")}},
       3},
      {"the look-up of the stored row fails",
       0,
       {{"InsterDissolveReason", Transient("lock wait")}, {"IsStored", Connection("gone")}},
       3},
      {"the member look-up fails", 0, {{"GetClubMemberInfo", Connection("gone")}}, 2},
      {"the club look-up fails", 0, {{"GetManageID", Transient("lock wait")}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_ = FakeStore();
    store_.member.Ismanage = 1;
    notices_ = FakeNotices();
    notices_.fail_first = row.notice_failures;
    for (const auto& [op, err] : row.store_failures) store_.FailNext(op, err);
    Dissolve dissolve(edges());

    auto verdicts = Attempts(dissolve, kManagersDissolve);
    ASSERT_EQ(static_cast<int>(verdicts.size()), row.attempts);
    for (size_t i = 0; i + 1 < verdicts.size(); ++i) {
      EXPECT_FALSE(verdicts[i].first) << i;
      EXPECT_TRUE(verdicts[i].second.retryable()) << i;
    }
    EXPECT_TRUE(verdicts.back().first);
    EXPECT_FALSE(verdicts.back().second) << verdicts.back().second.text();
    ASSERT_EQ(notices_.delivered.size(), 1u);
    EXPECT_EQ(notices_.delivered[0].first, "notices-under-test");
    EXPECT_EQ(notices_.delivered[0].second, DissolveNotice("竞技场", "A1", 7, "123", 42));
    EXPECT_EQ(notices_.sends, 1 + row.notice_failures);
    ASSERT_EQ(store_.reasons.size(), 1u);
    EXPECT_EQ(store_.reasons[0].UUID, "d-1");
    EXPECT_EQ(store_.reasons[0].RoomNumber, "123");
  }
}

// A failed notice fails its attempt at the notice's step, before the insert.
TEST_F(HandlersOnFakes, AnUndeliveredNoticeFailsTheAttemptBeforeTheInsert) {
  store_.member.Ismanage = 1;
  notices_.fail_first = 1;
  Dissolve dissolve(edges());
  Attempt attempt;
  AttemptScope scope(&attempt);
  Event e = kManagersDissolve;
  auto got = dissolve.HandleMessage(e);
  EXPECT_FALSE(got.first);
  EXPECT_EQ(got.second.failure_class(), base::FailureClass::kConnection);
  EXPECT_EQ(attempt.failed_step, FailedStep::kNotice);
  EXPECT_FALSE(attempt.notice_sent);
  EXPECT_EQ(store_.Calls("InsterDissolveReason"), 0);
}

// Who gets a notice: only a manager's Dissolve with a brand other than 3;
// the brand is read only for a dissolving player, the club only for a
// manager; a permanent look-up failure counts as no manager. The row is
// inserted in every case.
TEST_F(HandlersOnFakes, ADissolveNotifiesOnlyForAManager) {
  struct Row {
    const char* name;
    const char* game_user_id;
    int64_t brand;
    int64_t is_manage;
    base::Error member_failure;
    int brand_reads, member_lookups, club_lookups;
    bool notice;
  };
  const Row rows[] = {
      {"a manager", "7", 0, 1, {}, 1, 1, 1, true},
      {"a manager, brand 3", "7", 3, 1, {}, 1, 0, 0, false},
      {"a manager, brand 2", "7", 2, 1, {}, 1, 1, 1, true},
      {"a member", "7", 0, 0, {}, 1, 1, 0, false},
      {"is_manage 2", "7", 0, 2, {}, 1, 1, 0, false},
      {"no player", "0", 0, 1, {}, 0, 0, 0, false},
      {"a negative player", "-7", 0, 1, {}, 0, 0, 0, false},
      {"the member look-up refused", "7", 0, 1, Permanent("bad statement"), 1, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_ = FakeStore();
    store_.member.Ismanage = row.is_manage;
    if (row.member_failure) store_.FailNext("GetClubMemberInfo", row.member_failure);
    notices_ = FakeNotices();
    settings_ = FakeSettings();
    settings_.brand = row.brand;
    Dissolve dissolve(edges());
    Event e = kManagersDissolve;
    e["game_user_id"] = row.game_user_id;
    auto verdicts = Attempts(dissolve, e, 1);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_TRUE(verdicts[0].first);
    EXPECT_FALSE(verdicts[0].second) << verdicts[0].second.text();
    EXPECT_EQ(settings_.brand_reads, row.brand_reads);
    EXPECT_EQ(store_.Calls("GetClubMemberInfo"), row.member_lookups);
    EXPECT_EQ(store_.Calls("GetManageID"), row.club_lookups);
    EXPECT_EQ(notices_.delivered.size(), row.notice ? 1u : 0u);
    EXPECT_EQ(store_.reasons.size(), 1u);
  }
}

// A Confirm whose log entry is still on its way is not finished: its finish
// comes once the log service reported, whether delivered or given up (with
// a line), and once only; with nothing to ship to it comes at once.
TEST_F(HandlersOnFakes, AConfirmFinishesOnceItsLogEntryIsReported) {
  struct Row {
    const char* name;
    bool taking;
    bool delivered;
    bool line;
  };
  const Row rows[] = {
      {"delivered", true, true, false},
      {"given up after the retries", true, false, true},
      {"nothing to ship to", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_ = FakeStore();
    store_.types["u-1"] = 0;
    log_service_ = FakeLogService();
    log_service_.taking = row.taking;
    Confirm confirm(edges());
    std::vector<bool> finishes;
    int deferred = 0;
    Attempt attempt;
    attempt.defer = [&] {
      ++deferred;
      return std::function<void(bool)>([&finishes](bool commit) { finishes.push_back(commit); });
    };
    testing::internal::CaptureStdout();
    {
      AttemptScope scope(&attempt);
      Event e = {{"flag", "1"}, {"uuid", "u-1"}};
      auto got = confirm.HandleMessage(e);
      EXPECT_TRUE(got.first);
      EXPECT_FALSE(got.second);
    }
    ASSERT_EQ(log_service_.entries.size(), 1u);
    EXPECT_EQ(log_service_.entries[0].logstore, "promoter_game_room_logs");
    EXPECT_EQ(log_service_.entries[0].source, "127.0.0.1");
    EXPECT_EQ(log_service_.entries[0].record, (PreauthRecord{{"uuid", "Orblyu-1"}, {"type", "1"}}))
        << "shipped before the row says the cards are used";
    EXPECT_EQ(deferred, 1);
    if (row.taking) {
      EXPECT_TRUE(finishes.empty()) << "finished while its log entry is on its way";
      log_service_.Report(row.delivered);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(finishes, std::vector<bool>{true});
    EXPECT_EQ(out.find("family_game Confirm uuid:u-1 log entry given up after the retries") != std::string::npos,
              row.line)
        << out;
  }
}

// What stops a Confirm short of its log entry: a retryable failure of either
// statement fails the attempt (so nothing is shipped before the row says the
// cards are used); brand 2 ships nothing; an unreadable row is not shipped.
TEST_F(HandlersOnFakes, AConfirmShipsNothingWithoutAUsedRow) {
  struct Row {
    const char* name;
    int64_t brand;
    std::vector<std::pair<std::string, base::Error>> failures;
    bool commit;
    int preauth_reads;
  };
  const Row rows[] = {
      {"marking fails at the connection", 0, {{"ConfirmUseCard", Connection("gone")}}, false, 0},
      {"marking fails on a lock", 0, {{"ConfirmUseCard", Transient("lock wait")}}, false, 0},
      {"reading fails on a lock", 0, {{"GetOnePreauth", Transient("lock wait")}}, false, 1},
      {"reading refused", 0, {{"GetOnePreauth", Permanent("bad value")}}, true, 1},
      {"brand 2", 2, {}, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store_ = FakeStore();
    store_.types["u-1"] = 0;
    for (const auto& [op, err] : row.failures) store_.FailNext(op, err);
    log_service_ = FakeLogService();
    settings_ = FakeSettings();
    settings_.brand = row.brand;
    Confirm confirm(edges());
    Attempt attempt;
    int deferred = 0;
    attempt.defer = [&deferred] {
      ++deferred;
      return std::function<void(bool)>([](bool) {});
    };
    AttemptScope scope(&attempt);
    Event e = {{"flag", "1"}, {"uuid", "u-1"}};
    auto got = confirm.HandleMessage(e);
    EXPECT_EQ(got.first, row.commit);
    EXPECT_EQ(static_cast<bool>(got.second), !row.commit);
    EXPECT_EQ(store_.Calls("GetOnePreauth"), row.preauth_reads);
    EXPECT_TRUE(log_service_.entries.empty());
    EXPECT_EQ(deferred, 0) << "a finish handed on for nothing shipped";
  }
}

// The manager ID is the largest 32-bit value, which would show as -1 if it were printed as signed.
TEST(DissolveNotice, ExactBytes) {
  EXPECT_EQ(DissolveNotice("竞技场", "A1", 7, "123", 4294967295u),
            "{\"content\":\"竞技场[A1]管理员(7),解散了房间（123）\",\"ids\":[4294967295],"
            "\"title\":\"管理员解散房间\"}");
  // An unknown club kind leaves the content starting with the bracket.
  EXPECT_EQ(DissolveNotice("", "B", 1, "9", 0),
            "{\"content\":\"[B]管理员(1),解散了房间（9）\",\"ids\":[0],\"title\":\"管理员解散房间\"}");
}

TEST(JSONString, EscapesLikeTheNoticeReaderExpects) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xfeok", "\"bad\\ufffd\\ufffdok\""},
      {"\xe4\xbd", "\"\\ufffd\\ufffd\""},  // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong form
      {"亲友圈", "\"亲友圈\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSONString(c.in), c.want);
  }
}

}  // namespace
}  // namespace kafkagame
