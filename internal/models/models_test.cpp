// Integration tests of the room-card and club records against a real
// MariaDB server loaded with deploy/schema.sql.
#include "internal/models/models.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/dbx/dbx.h"
#include "platform/sql/testing/sqltest.h"

namespace models {
namespace {

// The statement texts as the database must receive them.
const std::string kInsertAuthor =
    "INSERT INTO pre_authorization_info\n\t(customer,uuid,switch,game_id,room_id,region,count,app,channel,rounds,"
    "persons,club_friends_id,roomcode,tag,layer,color,room_index,game_name,time)\n\t VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The trailing space counts: the expected log lines join this text to " err:", which leaves two
// spaces after the question mark.
const std::string kUpdateType = "UPDATE `pre_authorization_info` SET `type` = ? WHERE `uuid` = ? ";
// The order of the columns fixes the index a scan error reports: time is 0, count 1, region 2.
const std::string kSelectPreauth =
    "SELECT time, count, region, channel, app, game_id, type,club_friends_id,id,rounds,persons,switch FROM "
    "pre_authorization_info WHERE uuid = ?";
const std::string kInsertReason =
    "INSERT INTO game_dissolve_reason (room_number,playerid,reason,uuid,club_friend_id,offline_userid,offline_time,"
    "first_dissolution) VALUES (?,?,?,?,?,?,?,?)";
const std::string kSelectManager = "select `manage_game_user_id`, `union`, `name` from club_friends where `id` = ? ";
// Selects all columns and gives no order, so a test with several matching rows relies on the order
// the server returns them in.
const std::string kSelectMember =
    "SELECT * FROM club_member_friends where `club_friends_id` = ? and `game_user_id` = ? ";

// Gives each test its own temporary database with the schema loaded and points the global
// dbx::ClubDB at it. The operations under test run on ClubDB, while the helpers inspect the tables
// through the temporary database's own pool, so results can be checked without the code being
// tested.
class ModelsTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here ends SetUp at once and the test body is skipped, but TearDown still
  // runs.
  void SetUp() override {
    auto env = sqltest::FromEnv();
    ASSERT_FALSE(env.err) << env.err.text();
    env_ = env.value;
    auto tmp = sqltest::TempDatabase::Create(env_.server, "modelstest", env_.schema_file);
    ASSERT_FALSE(tmp.err) << tmp.err.text();
    tmp_ = std::move(tmp.value);
    // Drops a handle left over from earlier, so that the test cannot run on another database.
    dbx::ClubDB.reset();
    base::Error err = dbx::ConnMySQL(env_.server.host + ":" + std::to_string(env_.server.port), tmp_->name(),
                                     env_.server.user, env_.server.password, 0, 0);
    ASSERT_FALSE(err) << err.text();
  }
  void TearDown() override {
    // The handle may be null, after a failed SetUp or a test that reset it. It is closed here,
    // before the fixture's destructor releases tmp_.
    if (dbx::ClubDB) dbx::ClubDB->Close();
    dbx::ClubDB.reset();
  }

  // What `f` writes to standard output (the log lines).
  static std::string Logged(const std::function<void()>& f) {
    // googletest allows one stdout capture at a time, so f must not call Logged itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  // Searches for substrings, so the rest of the log line, such as the function name, does not have
  // to be spelled out.
  static void ExpectErrorLine(const std::string& out, const std::string& message) {
    EXPECT_NE(out.find("[ERR]"), std::string::npos) << out;
    EXPECT_NE(out.find(message), std::string::npos) << "want: " << message << "\ngot: " << out;
  }

  // Separate from dbx::ClubDB, so a test may close that handle without losing this one.
  sql::Pool& Raw() { return tmp_->pool(); }

  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void Run(std::string_view q) {
    auto r = Raw().Exec(q);
    ASSERT_FALSE(r.err) << q << ": " << r.err.text();
  }

  // The row of `uuid` as column -> text (via a plain query).
  std::map<std::string, std::string> RowFor(const std::string& table, const std::string& uuid) {
    std::map<std::string, std::string> out;
    // A table name cannot be a bound value, so it is joined into the text; the uuid is bound and
    // may hold any bytes.
    auto rows = Raw().Query("SELECT * FROM " + table + " WHERE uuid = ?", {{uuid}});
    EXPECT_FALSE(rows.err);
    // ASSERT cannot be used in a function that returns a value, hence the EXPECT followed by a
    // return.
    if (rows.err) return out;
    auto cols = rows.value.Columns().value;
    if (rows.value.Next()) {
      auto v = rows.value.Values();
      // NULL becomes the text "NULL", which keeps it apart from the empty text.
      for (size_t i = 0; i < cols.size(); ++i) out[cols[i]] = v[i].null() ? "NULL" : v[i].Text();
    }
    // With no row at all the map stays empty, and the caller's comparisons fail instead.
    EXPECT_FALSE(rows.value.Next()) << "more than one row for " << uuid;
    return out;
  }

  int64_t Count(const std::string& table) {
    // Starts at -1 so that a failed count cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_FALSE(Raw().QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n));
    return n;
  }

  // Holds the 19 members CreateAuthor reads, plus flag, which it ignores. The stored numbers all
  // differ from one another, so two values bound in the wrong order show up as a mismatch.
  EventRecord FullEvent(const std::string& uuid) {
    return {{"flag", "2"},
            {"customer", "11"},
            {"uuid", uuid},
            {"switch", "13"},
            {"game_id", "301"},
            {"room_id", "4567"},
            {"region", "cn-east"},
            {"count", "4"},
            {"app", "2"},
            {"channel", "9"},
            {"rounds", "8"},
            {"persons", "10"},
            {"club_friends_id", "77"},
            {"roomcode", "ABC123"},
            {"tag", "3"},
            {"layer", "12"},
            {"color", "5"},
            {"room_index", "6"},
            {"game_name", "mahjong"},
            {"time", "2020-06-01 08:30:00"}};
  }

  sqltest::Env env_;
  std::unique_ptr<sqltest::TempDatabase> tmp_;
};

// Checks the insert column by column, first with a complete event and then with one that has gaps
// and a malformed number.
TEST_F(ModelsTest, CreateAuthorStoresTheEvent) {
  base::Result<int64_t> r;
  std::string out = Logged([&] { r = CreateAuthor(FullEvent("u-full")); });
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_GT(r.value, 0);
  // Success must write nothing to the log.
  EXPECT_EQ(out, "");
  auto row = RowFor("pre_authorization_info", "u-full");
  // type is not among the inserted columns, so its 0 comes from the table's default. uuid is left
  // out because RowFor already selects by it.
  const std::map<std::string, std::string> want = {{"customer", "11"},
                                                   {"switch", "13"},
                                                   {"game_id", "301"},
                                                   {"room_id", "4567"},
                                                   {"region", "cn-east"},
                                                   {"count", "4"},
                                                   {"app", "2"},
                                                   {"channel", "9"},
                                                   {"rounds", "8"},
                                                   {"persons", "10"},
                                                   {"club_friends_id", "77"},
                                                   {"roomcode", "ABC123"},
                                                   {"tag", "3"},
                                                   {"layer", "12"},
                                                   {"color", "5"},
                                                   {"room_index", "6"},
                                                   {"game_name", "mahjong"},
                                                   {"time", "2020-06-01 08:30:00"},
                                                   {"type", "0"},
                                                   {"id", std::to_string(r.value)}};
  for (const auto& [col, text] : want) EXPECT_EQ(row[col], text) << col;

  // Missing members read as 0 / empty; a malformed number as 0, silently.
  EventRecord partial = FullEvent("u-partial");
  for (const char* k : {"tag", "layer", "color", "room_index", "region"}) partial.erase(k);
  // The stored count must be 0 and not 3: a number with trailing characters is not cut down to its
  // digits.
  partial["count"] = "3x";
  out = Logged([&] { r = CreateAuthor(partial); });
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(out, "");
  row = RowFor("pre_authorization_info", "u-partial");
  for (const char* col : {"tag", "layer", "color", "room_index", "count"}) EXPECT_EQ(row[col], "0") << col;
  // A missing text member is stored as the empty text; RowFor would show "NULL" if it were NULL.
  EXPECT_EQ(row["region"], "");
}

// Sends texts with quotes, backslashes, SQL, a NUL byte and invalid UTF-8 through the insert, the
// update and both reads. They must come back byte for byte, which holds only while values are
// bound and not pasted into the statement.
TEST_F(ModelsTest, EventTextsAreStoredVerbatim) {
  // The NUL entry needs its explicit length of 10 (3 + 1 + 6 bytes); built from the literal alone
  // it would end after "nul".
  const std::string texts[] = {"it's \"quoted\"",
                               "back\\slash",
                               "x'); DROP TABLE club_friends; -- ",
                               "semi;colon;",
                               std::string("nul\0inside", 10),
                               "bad \xff\xfe utf-8 \xc3",
                               "\xe4\xba\xb2\xe5\x8f\x8b\xe5\x9c\x88 ok"};
  int n = 0;
  for (const std::string& s : texts) {
    SCOPED_TRACE(n);
    // The index keeps the uuids distinct, and the text at the end tests the WHERE clauses as well
    // as the stored columns. The trace above is set before n grows, so it names the same index.
    std::string uuid = "hostile-" + std::to_string(n++) + s;
    EventRecord e = FullEvent(uuid);
    e["region"] = s;
    e["rounds"] = s;
    e["roomcode"] = s;
    e["game_name"] = s;
    e["time"] = s;
    auto r = CreateAuthor(e);
    ASSERT_FALSE(r.err) << r.err.text();
    auto row = RowFor("pre_authorization_info", uuid);
    for (const char* col : {"uuid", "region", "rounds", "roomcode", "game_name", "time"}) {
      // The std::string makes this a comparison of texts; two const char pointers would compare
      // addresses.
      EXPECT_EQ(row[col], col == std::string("uuid") ? uuid : s) << col;
    }
    // One changed row shows that the update found exactly this uuid.
    EXPECT_EQ(ConfirmUseCard(uuid).value, 1);
    auto rec = GetOnePreauth(uuid).value;
    // The read adds the prefix to the uuid, while the stored value stays bare, as the row
    // comparison above showed.
    EXPECT_EQ(rec["uuid"], "Orbly" + uuid);
    EXPECT_EQ(rec["region"], s);
    EXPECT_EQ(rec["type"], "1");

    // The other insert gets the same uuid and text; the fields not set here go in as zeros.
    GameDissolveReason reason;
    reason.UUID = uuid;
    reason.RoomNumber = s;
    ASSERT_FALSE(reason.InsterDissolveReason().err);
    EXPECT_EQ(RowFor("game_dissolve_reason", uuid)["room_number"], s);
  }
  // One row per text, so 7 in all: none was lost or merged with another.
  EXPECT_EQ(Count("pre_authorization_info"), n);
  // With the table gone the query would fail, and Count would return -1 instead of 0.
  EXPECT_EQ(Count("club_friends"), 0);  // still there
}

// Walks through three kinds of failure: a statement the server rejects, a closed database and a
// handle that was never set. In each case the error must be both returned and logged with its
// statement.
TEST_F(ModelsTest, FailuresAreLoggedWithTheStatement) {
  Run("ALTER TABLE pre_authorization_info ADD COLUMN must INT NOT NULL");  // no default: every insert fails
  base::Result<int64_t> r;
  std::string out = Logged([&] { r = CreateAuthor(FullEvent("u-fail")); });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.value, 0);
  ExpectErrorLine(out, "CreateAuthor: " + kInsertAuthor + " err: " + r.err.text() + "\n");
  // The line also carries the name of the function that logged it, so moving the logging into a
  // shared helper would change this output.
  EXPECT_NE(out.find("models::CreateAuthor("), std::string::npos) << out;

  // With the database closed, every operation fails and logs its own line.
  dbx::ClubDB->Close();
  // Taken from the error itself, so the expected lines follow its wording.
  const std::string closed = sql::ErrClosed.text();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string line;
  };
  // Each call checks its own return value, and the loop below checks the log line. The value on
  // failure varies: 0 for the writes, an empty record for GetOnePreauth, zeros for the club and
  // member look-ups.
  const Case cases[] = {
      {"ConfirmUseCard",
       [] {
         auto r = ConfirmUseCard("u");
         EXPECT_EQ(r.value, 0);
         EXPECT_TRUE(r.err.Is(sql::ErrClosed)) << r.err.text();
       },
       "UpdateManage sql: " + kUpdateType + " err:" + closed},
      {"RefundCard",
       [] {
         auto r = RefundCard("u");
         EXPECT_EQ(r.value, 0);
         EXPECT_TRUE(r.err.Is(sql::ErrClosed)) << r.err.text();
       },
       "UpdateManage sql: " + kUpdateType + " err:" + closed},
      {"GetOnePreauth",
       [] {
         auto r = GetOnePreauth("u");
         // Empty, unlike the 16 keys returned when the uuid is merely unknown; this is how a
         // caller can tell the two apart from the record alone.
         EXPECT_TRUE(r.value.empty());
         EXPECT_TRUE(r.err.Is(sql::ErrClosed)) << r.err.text();
       },
       "GetOnePreauth sql: " + kSelectPreauth + " err:" + closed},
      {"InsterDissolveReason",
       [] {
         auto r = GameDissolveReason{}.InsterDissolveReason();
         EXPECT_EQ(r.value, 0);
         EXPECT_TRUE(r.err);
       },
       "InsterDissolveReason: " + kInsertReason + " err: " + closed},
      {"GetManageID",
       [] {
         auto r = GetManageID(12);
         // Nothing was scanned before the failure, so the tuple still has its initial values.
         EXPECT_EQ(r.value, std::make_tuple(int64_t{0}, int64_t{0}, std::string()));
         EXPECT_TRUE(r.err.Is(sql::ErrClosed)) << r.err.text();
       },
       "GetManageID querySQL " + kSelectManager + " err:" + closed + " clubid:12"},
      {"GetClubMemberInfo",
       [] {
         auto r = GetClubMemberInfo(12, 34);
         EXPECT_EQ(r.value.Ismanage, 0);
         EXPECT_TRUE(r.err.Is(sql::ErrClosed)) << r.err.text();
       },
       "GetClubMemberInfo querySQL " + kSelectMember + " err:" + closed + " clubid:12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectErrorLine(Logged(c.call), c.line);
  }

  // Before ClubDB is set at all the same holds, without a crash.
  dbx::ClubDB.reset();
  // The operations now fall back to the static handle without a pool. Only the start of the line
  // is checked here, not the error text.
  ExpectErrorLine(Logged([] { EXPECT_EQ(ConfirmUseCard("u").value, 0); }), "UpdateManage sql: ");
}

// Covers an unknown uuid, then one row taken from type 0 to 1 and on to -1.
TEST_F(ModelsTest, ConfirmAndRefundSetTheType) {
  std::string out = Logged([] {
    auto r = ConfirmUseCard("nobody");
    // An unknown uuid shows only in the count of 0; there is neither an error nor a log line.
    EXPECT_EQ(r.value, 0);
    EXPECT_FALSE(r.err) << r.err.text();
  });
  EXPECT_EQ(out, "");
  ASSERT_FALSE(CreateAuthor(FullEvent("u-card")).err);
  EXPECT_EQ(ConfirmUseCard("u-card").value, 1);
  EXPECT_EQ(RowFor("pre_authorization_info", "u-card")["type"], "1");
  // The row is already confirmed at this point, and the refund still changes it.
  EXPECT_EQ(RefundCard("u-card").value, 1);
  EXPECT_EQ(RowFor("pre_authorization_info", "u-card")["type"], "-1");
}

// Covers the three outcomes of the read: no row, a full row and a row that cannot be scanned.
TEST_F(ModelsTest, GetOnePreauthRecords) {
  // No row: all 16 keys from zero values, nothing logged.
  base::Result<std::unordered_map<std::string, std::string>> got;
  std::string out = Logged([&] { got = GetOnePreauth("none"); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(got.err) << got.err.text();
  std::unordered_map<std::string, std::string> rec = got.value;
  const std::unordered_map<std::string, std::string> zero = {
      {"uuid", "Orblynone"}, {"endtime", ""},          {"time", ""},     {"count", "0"},
      {"region", ""},        {"channel", "0"},         {"app", "0"},     {"game_id", "0"},
      {"type", "0"},         {"club_friends_id", "0"}, {"id", "0"},      {"rounds", ""},
      {"persons", "0"},      {"promoter", "0"},        {"user_id", "0"}, {"switch", "0"}};
  // Comparing whole maps also catches an extra or missing key.
  EXPECT_EQ(rec, zero);

  auto created = CreateAuthor(FullEvent("u-read"));
  ASSERT_FALSE(created.err);
  rec = GetOnePreauth("u-read").value;
  // The one stored time appears under both time and endtime. customer, room_id and the other
  // columns the statement does not select are absent from the record.
  const std::unordered_map<std::string, std::string> want = {{"uuid", "Orblyu-read"},
                                                             {"endtime", "2020-06-01 08:30:00"},
                                                             {"time", "2020-06-01 08:30:00"},
                                                             {"count", "4"},
                                                             {"region", "cn-east"},
                                                             {"channel", "9"},
                                                             {"app", "2"},
                                                             {"game_id", "301"},
                                                             {"type", "0"},
                                                             {"club_friends_id", "77"},
                                                             {"id", std::to_string(created.value)},
                                                             {"rounds", "8"},
                                                             {"persons", "10"},
                                                             {"promoter", "0"},
                                                             {"user_id", "0"},
                                                             {"switch", "13"}};
  EXPECT_EQ(rec, want);

  // A NULL region is a read failure: logged, empty record.
  Run("UPDATE pre_authorization_info SET region = NULL WHERE uuid = 'u-read'");
  // got still holds the zero record from the first call, so the empty map below must come from
  // this one.
  out = Logged([&] { got = GetOnePreauth("u-read"); });
  EXPECT_TRUE(got.value.empty());
  EXPECT_TRUE(got.err);
  // Indexes start at 0: time is 0, count 1 and region 2.
  ExpectErrorLine(out,
                  "GetOnePreauth sql: " + kSelectPreauth + " err:sql: Scan error on column index 2, name \"region\"");
}

// Checks that the id of the record is neither sent nor overwritten, and that a negative reason
// survives the round trip.
TEST_F(ModelsTest, InsterDissolveReasonLeavesTheRecordUnchanged) {
  // 200 does not fit in an int8_t and wraps to 200 - 256 = -56. The 77 is an id of the caller's
  // own that must not reach the table.
  GameDissolveReason r{77, "123", 7, static_cast<int8_t>(200), "u-dis", 55, 8, 1600000000, 1};
  EXPECT_EQ(r.Reason, -56);
  auto id = r.InsterDissolveReason();
  ASSERT_FALSE(id.err) << id.err.text();
  EXPECT_GT(id.value, 0);
  // The new id comes back only as the result; the record keeps its 77.
  EXPECT_EQ(r.ID, 77);
  auto row = RowFor("game_dissolve_reason", "u-dis");
  const std::map<std::string, std::string> want = {{"id", std::to_string(id.value)},
                                                   {"room_number", "123"},
                                                   {"playerid", "7"},
                                                   {"reason", "-56"},
                                                   {"club_friend_id", "55"},
                                                   {"offline_userid", "8"},
                                                   {"offline_time", "1600000000"},
                                                   {"first_dissolution", "1"}};
  for (const auto& [col, text] : want) EXPECT_EQ(row[col], text) << col;
}

// Covers an unknown id, the largest 32-bit id and a club with an empty name.
TEST_F(ModelsTest, GetManageIDReadsTheClub) {
  std::string out = Logged([] {
    auto r = GetManageID(0);
    EXPECT_EQ(r.value, std::make_tuple(int64_t{0}, int64_t{0}, std::string()));
    EXPECT_FALSE(r.err) << r.err.text();
  });
  EXPECT_EQ(out, "");
  // The largest unsigned 32-bit id only matches when sent unsigned.
  Run("INSERT INTO club_friends (id, manage_game_user_id, `union`, name) VALUES (4294967295, 900, 1, 'A1'), "
      "(5, 901, 0, '')");
  // 4294967295 is 2^32 - 1; the same bits read as a signed 32-bit number would be -1 and match no
  // row.
  EXPECT_EQ(GetManageID(4294967295u).value, std::make_tuple(int64_t{900}, int64_t{1}, std::string("A1")));
  // Union 0 and an empty name look like a missing club; only the manager id 901 shows that a row
  // was found.
  EXPECT_EQ(GetManageID(5).value, std::make_tuple(int64_t{901}, int64_t{0}, std::string()));
}

// Checks the empty result, then two rows for the same club and user, whose differing values show
// which one was returned.
TEST_F(ModelsTest, GetClubMemberInfoReadsTheFirstRow) {
  std::string out = Logged([] {
    // No match gives a default member and no error, so the caller has to look at the fields.
    auto got = GetClubMemberInfo(3, 4);
    EXPECT_FALSE(got.err) << got.err.text();
    const ClubMember& none = got.value;
    EXPECT_EQ(none.ID, 0);
    EXPECT_EQ(none.Jointime, "");
  });
  EXPECT_EQ(out, "");
  Run("INSERT INTO club_member_friends (club_friends_id, game_user_id, is_manage, join_time, create_at, remark, "
      "open_time, `union`, max_physical, old_inviter_game_user_id) VALUES "
      "(3, 4294967295, 1, '2021-03-04 05:06:07', '2021-03-04 05:06:08', NULL, NULL, 1, 99, 4294967295), "
      "(3, 4294967295, 0, NULL, '2022-01-01 00:00:00', 'second', '10:00', 0, 0, 0)");
  // Both rows match. Ismanage 1 and Maxphysical 99 belong to the first; the second has 0 for both.
  ClubMember m = GetClubMemberInfo(3, 4294967295u).value;
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.Clubfriendsid, 3);
  // Stays positive because the field has 64 bits.
  EXPECT_EQ(m.Gameuserid, 4294967295);
  EXPECT_EQ(m.Ismanage, 1);
  EXPECT_EQ(m.Jointime, "2021-03-04 05:06:07");
  EXPECT_EQ(m.Createat, "2021-03-04 05:06:08");
  // A NULL text column is accepted here, whereas GetOnePreauth fails on a NULL region.
  EXPECT_EQ(m.Remark, "");  // NULL
  EXPECT_EQ(m.Opentime, "");
  EXPECT_EQ(m.Union, 1);
  EXPECT_EQ(m.Maxphysical, 99);
  EXPECT_EQ(m.OldInvitergameuserid, 4294967295);
}

}  // namespace
}  // namespace models

namespace models {
namespace {

// A redelivered event's look-up: found only for the row its insert wrote,
// with every value the same; a row of the same uuid with another value is
// not it.
TEST_F(ModelsTest, HasAuthorAndIsStoredFindTheRowOfTheSameEvent) {
  const EventRecord stored = FullEvent("u-has");
  ASSERT_FALSE(CreateAuthor(stored).err);
  // Shares the uuid with the event, so each case below can query both tables. IsStored does not
  // compare ID, which is 0 here although the stored row has its own.
  GameDissolveReason reason{0, "901", 7, -56, "u-has", 77, 8, 1700000000, 1};
  ASSERT_FALSE(reason.InsterDissolveReason().err);

  // change edits copies of the stored pair; found is the answer expected from HasAuthor alone.
  struct Row {
    const char* name;
    std::function<void(EventRecord&, GameDissolveReason&)> change;
    bool found;
  };
  // In the last case "4x" converts to 0 while the row holds 4, so the event is not found. The
  // dissolve record is untouched there and must still be found, which is why its expectation is
  // worked out separately below.
  const Row rows[] = {
      {"the same event", [](EventRecord&, GameDissolveReason&) {}, true},
      {"another uuid", [](EventRecord& e, GameDissolveReason& r) { e["uuid"] = r.UUID = "u-other"; }, false},
      {"another number",
       [](EventRecord& e, GameDissolveReason& r) {
         e["count"] = "5";
         r.PlayerID = 8;
       },
       false},
      {"another text",
       [](EventRecord& e, GameDissolveReason& r) {
         e["time"] = "2020-06-01 08:30:01";
         r.RoomNumber = "902";
       },
       false},
      {"a number written leniently", [](EventRecord& e, GameDissolveReason&) { e["count"] = "4x"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh copies for each case, so that one case's edits do not carry over to the next.
    EventRecord e = stored;
    GameDissolveReason r = reason;
    row.change(e, r);
    // An ASSERT inside the lambda leaves only the lambda, so the remaining cases still run.
    std::string out = Logged([&] {
      auto a = HasAuthor(e);
      ASSERT_FALSE(a.err) << a.err.text();
      EXPECT_EQ(a.value, row.found);
      auto d = r.IsStored();
      ASSERT_FALSE(d.err) << d.err.text();
      // The dissolve rows differ in the fields changed for them only.
      const bool reason_same =
          r.UUID == reason.UUID && r.PlayerID == reason.PlayerID && r.RoomNumber == reason.RoomNumber;
      // Compares just the three fields that the cases change; the others are equal by
      // construction.
      EXPECT_EQ(d.value, reason_same);
    });
    // Not finding a row is an ordinary answer and must not be logged as an error.
    EXPECT_EQ(out, "");
  }

  // A failed look-up is logged and its error, with its class, returned.
  dbx::ClubDB->Close();
  base::Result<bool> a;
  ExpectErrorLine(Logged([&] { a = HasAuthor(stored); }), "HasAuthor: SELECT id FROM pre_authorization_info WHERE");
  EXPECT_TRUE(a.err.Is(sql::ErrClosed));
  // The class must survive the way through RowExists, so that a caller can decide by it whether a
  // failure is permanent.
  EXPECT_EQ(a.err.failure_class(), base::FailureClass::kPermanent);
  base::Result<int64_t> confirmed;
  (void)Logged([&] { confirmed = ConfirmUseCard("u-has"); });
  // The update passes the same error on, so look-up and write fail alike on a closed database.
  EXPECT_TRUE(confirmed.err.Is(sql::ErrClosed)) << confirmed.err.text();
}

}  // namespace
}  // namespace models
