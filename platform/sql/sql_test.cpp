// Integration tests of the SQL layer against a real MariaDB server.
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "platform/metrics/testing/samples.h"
#include "platform/sql/parse.h"
#include "platform/sql/testing/sqltest.h"

namespace sql {
namespace {

using namespace std::chrono_literals;

using sqltest::Eventually;

// Every test gets a fixture object, and so a temporary database, of its own. The pools under test
// come from Open(), while db_->pool() is a separate pool into the same server, used to watch or
// kill the sessions of the first ones from outside.
class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = sqltest::FromEnv();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use db_ without
    // checking it.
    ASSERT_FALSE(env.err) << env.err.text();
    env_ = env.value;
    auto db = sqltest::TempDatabase::Create(env_.server, "sqltest", "");
    ASSERT_FALSE(db.err) << db.err.text();
    db_ = std::move(db.value);
  }

  // A zero leaves the pool's own setting alone: no limit on open connections and the default
  // number of idle ones. A null clock means the steady clock.
  std::shared_ptr<Pool> Open(int max_open = 0, int max_idle = 0,
                             std::chrono::steady_clock::time_point (*clock)() = nullptr) {
    Config config = db_->config();
    config.clock = clock;
    auto p = Pool::Open(config);
    EXPECT_FALSE(p.err) << p.err.text();
    if (max_idle != 0) p.value->SetMaxIdle(max_idle);
    if (max_open != 0) p.value->SetMaxOpen(max_open);
    return p.value;
  }

  // ASSERT macros need a function returning void. A fatal failure here leaves only Run; the
  // calling test records it and goes on.
  void Run(Pool& p, std::string_view q) {
    auto r = p.Exec(q);
    ASSERT_FALSE(r.err) << q << ": " << r.err.text();
  }

  // Tells which server session the pool hands out. Comparing two results shows whether a
  // connection was kept or replaced, provided the pool has just one idle connection to choose
  // from. On failure the id stays -1.
  int64_t ConnectionId(Pool& p) {
    int64_t id = -1;
    base::Error err = p.QueryRow("SELECT CONNECTION_ID()").Scan(&id);
    EXPECT_FALSE(err) << err.text();
    return id;
  }

  // Asks through db_->pool(), so the pool under test is not touched by the check. A failed query
  // counts as "not gone yet", which lets Eventually simply poll again.
  bool ConnectionGone(int64_t id) {
    int64_t n = -1;
    base::Error err =
        db_->pool().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {{id}}).Scan(&n);
    return !err && n == 0;
  }

  sqltest::Env env_;
  std::unique_ptr<sqltest::TempDatabase> db_;
};

// Reads every column twice, once with a parameter and once without, because the two paths deliver
// values in different kinds while their text form should agree.
TEST_F(SqlTest, ValuesArriveTypedFromPreparedAndAsBytesFromPlainQueries) {
  auto p = Open();
  Run(*p,
      "CREATE TABLE v (i INT, u BIGINT UNSIGNED, f FLOAT, d DOUBLE, dec_ DECIMAL(10,2), s VARCHAR(20), "
      "dt DATETIME, dt3 DATETIME(3), dd DATE, t TIME, tn TIME, t2 TIME(2), y0 DATETIME, n INT NULL)");
  // The values sit at the edges of the decoding: the largest unsigned 64-bit number, the lowest
  // TIME, and a negative TIME of zero hours, whose sign cannot come from the hour field. TIME(2)
  // pads that last one to "-00:00:01.50".
  Run(*p,
      "INSERT INTO v VALUES (-7, 18446744073709551615, 1.5, 1e6, 12.30, 'x''y', '2020-06-01 08:30:00', "
      "'2020-06-01 08:30:00.125', '2020-06-01', '101:02:03', '-838:59:59', '-00:00:01.5', "
      "'0001-01-01 00:00:00', NULL)");
  struct Case {
    const char* column;
    Value::Kind prepared_kind;
    std::string text;
  };
  const Case cases[] = {
      {"i", Value::Kind::kInt64, "-7"},
      {"u", Value::Kind::kBytes, "18446744073709551615"},  // beyond int64: its digits
      {"f", Value::Kind::kFloat32, "1.5"},
      {"d", Value::Kind::kFloat64, "1e+06"},
      {"dec_", Value::Kind::kBytes, "12.30"},
      {"s", Value::Kind::kBytes, "x'y"},
      {"dt", Value::Kind::kBytes, "2020-06-01 08:30:00"},
      {"dt3", Value::Kind::kBytes, "2020-06-01 08:30:00.125"},
      {"dd", Value::Kind::kBytes, "2020-06-01"},
      {"t", Value::Kind::kBytes, "101:02:03"},  // hours beyond a day
      {"tn", Value::Kind::kBytes, "-838:59:59"},
      {"t2", Value::Kind::kBytes, "-00:00:01.50"},
      {"y0", Value::Kind::kBytes, "0001-01-01 00:00:00"},
      {"n", Value::Kind::kNull, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The condition is true for the argument 1 and filters nothing. It is there to give the query
    // a parameter, which sends it down the prepared-statement path.
    std::string q = std::string("SELECT ") + c.column + " FROM v WHERE 1 = ?";
    auto rows = p->Query(q, {{1}});
    ASSERT_FALSE(rows.err) << rows.err.text();
    ASSERT_TRUE(rows.value.Next());
    // The copied Value still views the cursor's bytes, so both checks on it have to come before
    // Close().
    Value v = rows.value.Values()[0];
    EXPECT_EQ(v.kind(), c.prepared_kind);
    EXPECT_EQ(v.Text(), c.text);
    ASSERT_FALSE(rows.value.Close());

    auto plain = p->Query(std::string("SELECT ") + c.column + " FROM v");
    ASSERT_FALSE(plain.err) << plain.err.text();
    ASSERT_TRUE(plain.value.Next());
    Value pv = plain.value.Values()[0];
    // NULL stays kNull on a plain query too; every other kind is expected as kBytes.
    EXPECT_EQ(pv.kind(), c.prepared_kind == Value::Kind::kNull ? Value::Kind::kNull : Value::Kind::kBytes);
    if (c.prepared_kind != Value::Kind::kFloat64) {  // the server writes 1e6 as 1000000
      EXPECT_EQ(pv.Text(), c.text);
    }
  }
}

TEST_F(SqlTest, IntegerParametersKeepWidthAndSign) {
  auto p = Open();
  Run(*p,
      "CREATE TABLE w (i8 TINYINT, u8 TINYINT UNSIGNED, i16 SMALLINT, u16 SMALLINT UNSIGNED, i32 INT, "
      "u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED, b TINYINT)");
  // Each argument is the extreme of its C++ type and goes into a column of the same width and
  // sign. Were a width or sign lost on the way, for instance 255 sent as a signed byte, the stored
  // value would differ or the insert would fail.
  auto r = p->Exec("INSERT INTO w VALUES (?,?,?,?,?,?,?,?,?)", {{std::numeric_limits<int8_t>::min()},
                                                                {std::numeric_limits<uint8_t>::max()},
                                                                {std::numeric_limits<int16_t>::min()},
                                                                {std::numeric_limits<uint16_t>::max()},
                                                                {std::numeric_limits<int32_t>::min()},
                                                                {std::numeric_limits<uint32_t>::max()},
                                                                {std::numeric_limits<int64_t>::min()},
                                                                {std::numeric_limits<uint64_t>::max()},
                                                                {true}});
  ASSERT_FALSE(r.err) << r.err.text();
  std::string got;
  // The server turns the numbers into one text itself, so this checks what was stored without
  // relying on the integer decoding tested below.
  ASSERT_FALSE(p->QueryRow("SELECT CONCAT_WS(' ', i8, u8, i16, u16, i32, u32, i64, u64, b) FROM w").Scan(&got));
  EXPECT_EQ(got, "-128 255 -32768 65535 -2147483648 4294967295 -9223372036854775808 18446744073709551615 1");

  // Typed holders of every width, with range checks.
  int8_t i8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  // u64 holds more than int64 can, so it arrives as digits in a kBytes value and is parsed into
  // the holder, whereas the other three arrive as kInt64.
  ASSERT_FALSE(p->QueryRow("SELECT i8, u32, u64, i64 FROM w WHERE b = ?", {{1}}).Scan(&i8, &u32, &u64, &i64));
  EXPECT_EQ(i8, -128);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  // The column holds 255 and an int8_t ends at 127, so the scan must fail instead of wrapping to
  // -1.
  base::Error err = p->QueryRow("SELECT u8 FROM w WHERE b = ?", {{1}}).Scan(&i8);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("out of range"), std::string::npos) << err.text();
}

TEST_F(SqlTest, HostileTextsAreStoredVerbatimAndChangeNothingElse) {
  auto p = Open();
  Run(*p, "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARBINARY(255), b BLOB, s VARCHAR(255))");
  Run(*p, "CREATE TABLE keep (x INT)");
  Run(*p, "INSERT INTO keep VALUES (1)");
  // The text with a zero byte is given its length, 3 + 1 + 4 = 8, because construction from a
  // plain literal would stop at the zero.
  const std::string texts[] = {
      "it's",
      "a\"b",
      "back\\slash\\",
      "x'); DROP TABLE keep; --",
      "semi;colon",
      std::string("nul\0byte", 8),
      "\xff\xfe invalid \xc3\x28 utf-8",
      "emoji \xf0\x9f\x98\x80",
      "?",
  };
  for (const std::string& s : texts) {
    SCOPED_TRACE(s);
    // The same bytes go in once as a text and once as a binary parameter. Both columns are binary,
    // so even invalid UTF-8 is kept without a character set conversion.
    auto ins = p->Exec("INSERT INTO t (v, b) VALUES (?, ?)", {{s}, {Bytes{s}}});
    ASSERT_FALSE(ins.err) << ins.err.text();
    int64_t id = ins.value.LastInsertId().value;
    std::string v, b;
    ASSERT_FALSE(p->QueryRow("SELECT v, b FROM t WHERE id = ?", {{id}}).Scan(&v, &b));
    EXPECT_EQ(v, s);
    EXPECT_EQ(b, s);
    int64_t n = 0;
    // The text serves as a comparison value here. The count is 1 because the listed texts are all
    // different and each has been inserted once so far.
    ASSERT_FALSE(p->QueryRow("SELECT COUNT(*) FROM t WHERE v = ?", {{s}}).Scan(&n));
    EXPECT_EQ(n, 1);
  }
  // Valid UTF-8 with SQL characters into a character column, read by a plain query.
  ASSERT_FALSE(p->Exec("INSERT INTO t (s) VALUES (?)", {{"o'neil; \\ \"q\""}}).err);
  std::string s;
  ASSERT_FALSE(p->QueryRow("SELECT s FROM t WHERE s IS NOT NULL").Scan(&s));
  EXPECT_EQ(s, "o'neil; \\ \"q\"");
  int64_t keep = 0;
  ASSERT_FALSE(p->QueryRow("SELECT COUNT(*) FROM keep").Scan(&keep));
  EXPECT_EQ(keep, 1);
  // Two statements in one text are refused, not run.
  EXPECT_TRUE(p->Exec("INSERT INTO keep VALUES (2); DROP TABLE keep").err);
  // This excludes both halves of the refused text: had the INSERT run, the count would be 2, and
  // had the DROP run, the query itself would fail.
  ASSERT_FALSE(p->QueryRow("SELECT COUNT(*) FROM keep").Scan(&keep));
  EXPECT_EQ(keep, 1);
}

TEST_F(SqlTest, ExecResultsErrorsAndSingleRows) {
  auto p = Open();
  Run(*p, "CREATE TABLE e (id INT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(10) UNIQUE, n INT NULL)");
  auto a = p->Exec("INSERT INTO e (k) VALUES (?), (?)", {{"a"}, {"b"}});
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.RowsAffected().value, 2);
  EXPECT_EQ(a.value.LastInsertId().value, 1);  // the first row of a multi-row insert
  // An update that matches no row is a success with a count of 0, not an error.
  auto none = p->Exec("UPDATE e SET n = 1 WHERE k = ?", {{"zz"}});
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.value.RowsAffected().value, 0);
  auto dup = p->Exec("INSERT INTO e (k) VALUES (?)", {{"a"}});
  ASSERT_TRUE(dup.err);
  EXPECT_EQ(dup.err.code(), 1062);
  EXPECT_EQ(dup.err.text(), "Duplicate entry 'a' for key 'k'");
  EXPECT_EQ(dup.err.failure_class(), base::FailureClass::kPermanent);
  // The duplicate key was a permanent failure, and only connection and transient failures are
  // counted.
  EXPECT_EQ(p->RetryableFailures(), 0u);

  int64_t n = 0;
  base::Error err = p->QueryRow("SELECT n FROM e WHERE k = ?", {{"missing"}}).Scan(&n);
  EXPECT_TRUE(err.Is(ErrNoRows)) << err.text();
  std::string text;
  err = p->QueryRow("SELECT n FROM e WHERE k = ?", {{"a"}}).Scan(&text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sql: Scan error on column index 0, name \"n\": converting NULL to string is unsupported");
  // Starting from 5 shows that NULL really resets the holder; an empty optional would pass even if
  // Scan left it untouched.
  std::optional<int64_t> maybe = 5;
  ASSERT_FALSE(p->QueryRow("SELECT n FROM e WHERE k = ?", {{"a"}}).Scan(&maybe));
  EXPECT_FALSE(maybe.has_value());
  // The text has no placeholder although one argument is given. The expected code 1064 shows that
  // the server's syntax error is reported ahead of any complaint about the argument count.
  err = p->QueryRow("SELEC nonsense", {{1}}).Scan(&n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), 1064);
  EXPECT_EQ(err.failure_class(), base::FailureClass::kPermanent);
  err = p->QueryRow("SELECT ?, ?", {{1}}).Scan(&n);
  EXPECT_EQ(err.text(), "sql: expected 2 arguments, got 1");
}

// With a single connection allowed, the statements after the early close have to use the very
// connection on which rows were left unread.
TEST_F(SqlTest, LongValuesAndEarlyCloseLeaveTheConnectionUsable) {
  auto p = Open(1);
  Run(*p, "CREATE TABLE big (id INT PRIMARY KEY, body MEDIUMBLOB)");
  // The first and last bytes differ from the filling, so a value that is cut short or shifted does
  // not compare equal.
  std::string body(300000, 'q');
  body[0] = 'a';
  body.back() = 'z';
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(p->Exec("INSERT INTO big VALUES (?, ?)", {{i}, {Bytes{body}}}).err);
  int64_t conn = ConnectionId(*p);
  auto rows = p->Query("SELECT id, body FROM big WHERE id > ? ORDER BY id", {{0}});
  ASSERT_FALSE(rows.err);
  int seen = 0;
  while (rows.value.Next()) {
    int64_t id = 0;
    std::string got;
    ASSERT_FALSE(rows.value.Scan(&id, &got));
    EXPECT_EQ(got, body);
    if (++seen == 1) break;  // leave two rows unread
  }
  // Needed before the next statement: the cursor holds the pool's only connection, and
  // ConnectionId would otherwise wait for it without end.
  ASSERT_FALSE(rows.value.Close());
  // The same id shows that Close read off the two remaining rows and kept the connection, rather
  // than dropping it and opening another.
  EXPECT_EQ(ConnectionId(*p), conn);
  auto cols = rows.value.Columns();
  EXPECT_TRUE(cols.err);
}

TEST_F(SqlTest, PreparedStatementsArePreparedOncePerConnection) {
  auto p = Open(1);
  for (int i = 0; i < 5; ++i) {
    int64_t v = 0;
    ASSERT_FALSE(p->QueryRow("SELECT ? + 1", {{i}}).Scan(&v));
    EXPECT_EQ(v, i + 1);
  }
  std::string name;
  int64_t prepares = 0;
  // The status counter belongs to the session, hence the single connection. This query has no
  // parameters, so it runs as a plain one and does not raise the counter. Five runs of one text
  // must leave it at 1.
  ASSERT_FALSE(p->QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'").Scan(&name, &prepares));
  EXPECT_EQ(prepares, 1);
}

TEST_F(SqlTest, ParameterKindsMayChangeBetweenRunsOfOneStatement) {
  auto p = Open(1);  // one connection: every run uses the same cached statement
  Run(*p, "CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(300) NULL)");
  const std::string long_text(200, 'L');  // outgrows the statement's first buffer
  // Neighbouring values differ in type, width or length, so anything the cached statement kept
  // from the previous run would show up in the next row.
  const Param values[] = {5, "x", nullptr, uint8_t{200}, 1.5, long_text, int8_t{-3}, "", Bytes{"b"}};
  // The VARCHAR column turns numbers into text, which exposes a lost sign: the byte 200 read as
  // signed would be stored as "-56". The null entry and the empty text check that NULL and "" stay
  // apart.
  const char* want[] = {"5", "x", nullptr, "200", "1.5", long_text.c_str(), "-3", "", "b"};
  for (const Param& v : values) ASSERT_FALSE(p->Exec("INSERT INTO kinds (v) VALUES (?)", {v}).err);
  auto rows = p->Query("SELECT v FROM kinds ORDER BY id");
  ASSERT_FALSE(rows.err);
  for (const char* w : want) {
    ASSERT_TRUE(rows.value.Next());
    std::optional<std::string> got;
    ASSERT_FALSE(rows.value.Scan(&got));
    if (w == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      // The fallback text turns an unexpected NULL into a failed comparison; reading an empty
      // optional would be undefined.
      EXPECT_EQ(got.value_or("<null>"), w);
    }
  }
  EXPECT_FALSE(rows.value.Next());
}

// A cached statement keeps its row buffers between runs. When the table
// changes under it, rows come in the new kinds; when the number of columns
// changes, the client library refuses the result of that run: the run
// fails as a connection failure (it ran; its rows are not read) and drops
// the connection, and the next run prepares the statement anew.
TEST_F(SqlTest, RowsFollowColumnsThatChangeUnderACachedStatement) {
  auto p = Open(1);  // one connection: every run uses the same cached statement
  Run(*p, "CREATE TABLE shape (id INT PRIMARY KEY, a INT, b VARCHAR(8))");
  Run(*p, "INSERT INTO shape VALUES (1, 7, 'short')");
  // Holds copies of what one run returned, since the values themselves are valid only while the
  // cursor is open.
  struct Read {
    base::Error err;
    std::vector<std::string> columns, texts;
  };
  // The query text is the same on each call, so each call finds the cached statement if the
  // connection still has it. A failed query is handed back for the caller to judge.
  auto read = [&] {
    Read out;
    auto rows = p->Query("SELECT * FROM shape WHERE id = ?", {{1}});
    if (rows.err) {
      out.err = rows.err;
      return out;
    }
    // The names have to be fetched before Close(), after which Columns() returns an error.
    out.columns = rows.value.Columns().value;
    EXPECT_TRUE(rows.value.Next());
    for (const Value& v : rows.value.Values()) out.texts.push_back(v.null() ? "<null>" : v.Text());
    EXPECT_FALSE(rows.value.Close());
    return out;
  };
  EXPECT_EQ(read().texts, (std::vector<std::string>{"1", "7", "short"}));
  // The second run starts from the cached statement and the row buffers left by the first one.
  EXPECT_EQ(read().texts, (std::vector<std::string>{"1", "7", "short"}));

  // The same columns in other kinds and sizes: read at once.
  const std::string long_text(300, 'w');
  // The text 'short' is no date. Clearing it first lets the column change to DATETIME without a
  // conversion error.
  Run(*p, "UPDATE shape SET b = NULL");
  Run(*p, "ALTER TABLE shape MODIFY a VARCHAR(400), MODIFY b DATETIME NULL");
  Run(*p, "UPDATE shape SET a = '" + long_text + "', b = '2021-02-03 04:05:06'");
  Read r = read();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.texts, (std::vector<std::string>{"1", long_text, "2021-02-03 04:05:06"}));

  // More columns, then fewer and renamed: one failed run each.
  Run(*p, "ALTER TABLE shape ADD c BIGINT UNSIGNED DEFAULT 18446744073709551615");
  // The first pass meets the added column c. At its end it drops c and renames a, which sets up
  // the three-column shape that the second pass expects.
  for (const auto& want :
       {std::vector<std::string>{"id", "a", "b", "c"}, std::vector<std::string>{"id", "renamed", "b"}}) {
    SCOPED_TRACE(want.size());
    r = read();
    EXPECT_EQ(r.err.code(), 2057) << r.err.text();  // the client library's "new statement metadata"
    EXPECT_EQ(r.err.failure_class(), base::FailureClass::kConnection);
    // The failed run dropped its connection, so this one prepares the statement on a new
    // connection and sees the new columns.
    r = read();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.columns, want);
    EXPECT_EQ(r.texts.size(), want.size());
    // Index 1 suits both passes: the column keeps its place and content when it is renamed.
    EXPECT_EQ(r.texts[1], long_text);
    if (want.size() == 4) {
      EXPECT_EQ(r.texts[3], "18446744073709551615");
      Run(*p, "ALTER TABLE shape DROP c, CHANGE a renamed VARCHAR(400)");
    }
  }
  EXPECT_EQ(p->Stats().opened, 3);  // the first connection, and one after each refused result
}

// A stepped clock for the pool: how long connections have been idle.
std::atomic<int64_t> g_now_us{0};
// Config::clock is a plain function pointer and cannot carry state, so the time lives in a global.
// It stands still until a test adds to it, which makes idle times exact.
std::chrono::steady_clock::time_point SteppedNow() {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(g_now_us.load()));
}

TEST_F(SqlTest, IdleConnectionClosedByTheServerIsReplacedUnseen) {
  auto p = Open(0, 1, &SteppedNow);
  int64_t id = ConnectionId(*p);
  // The kill goes through the other pool, so the pool under test gets no hint that its idle
  // connection is dead.
  ASSERT_FALSE(db_->pool().Exec("KILL " + std::to_string(id)).err);
  // KILL can return before the session has ended. Going on too early could find the connection
  // still open.
  ASSERT_TRUE(Eventually([&] { return ConnectionGone(id); }));
  // Without this step the idle time would read 0, which is under the millisecond within which a
  // connection is reused unchecked.
  g_now_us += 2000;  // idle for 2 ms: checked before use
  int64_t v = 0;
  base::Error err = p->QueryRow("SELECT ? * 2", {{21}}).Scan(&v);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(v, 42);
  EXPECT_NE(ConnectionId(*p), id);
  EXPECT_EQ(p->Stats().replaced, 1);
  // The broken connection was found before anything was sent, so no failure reached the caller and
  // none is counted.
  EXPECT_EQ(p->RetryableFailures(), 0u);
}

TEST_F(SqlTest, StatementLostInFlightIsReportedAndNotRunAgain) {
  auto p = Open(0, 1);
  Run(*p, "CREATE TABLE runs (id INT AUTO_INCREMENT PRIMARY KEY, mark VARCHAR(20))");
  // Declared before the thread that writes to it. If an assertion leaves the test early, the
  // jthread is destroyed first and joins while `result` still exists.
  base::Result<ExecResult> result;
  // SLEEP keeps the statement running long enough to be killed, and the row would be inserted only
  // after the full sleep returned 0.
  std::jthread worker(
      [&] { result = p->Exec("INSERT INTO runs (mark) SELECT ? FROM DUAL WHERE SLEEP(60) = 0", {{"once"}}); });
  int64_t id = 0;
  // Until the insert shows up the query finds no row and Scan returns an error, so the lambda
  // keeps polling. The filter on the database name keeps sessions of other databases out.
  ASSERT_TRUE(Eventually([&] {
    return !db_->pool()
                .QueryRow(
                    "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO runs%' AND DB = ?",
                    {{db_->name()}})
                .Scan(&id);
  }));
  ASSERT_FALSE(db_->pool().Exec("KILL " + std::to_string(id)).err);
  worker.join();
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err.failure_class(), base::FailureClass::kConnection)
      << result.err.code() << " " << result.err.text();
  EXPECT_EQ(p->RetryableFailures(), 1u);
  // This must be checked before the next query, which needs a new connection and so raises the
  // number.
  EXPECT_EQ(p->Stats().opened, 1);  // no second connection: the insert was not sent again
  int64_t n = -1;
  ASSERT_FALSE(p->QueryRow("SELECT COUNT(*) FROM runs").Scan(&n));
  EXPECT_EQ(n, 0);
}

TEST_F(SqlTest, LockWaitTimeOutIsTransient) {
  // One connection per pool ties BEGIN, the row lock and ROLLBACK to a single session, and
  // likewise the SET and the UPDATE of the other pool.
  auto holder = Open(1, 1);
  auto p = Open(1, 1);
  Run(*holder, "CREATE TABLE l (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  Run(*holder, "INSERT INTO l VALUES (1, 0)");
  Run(*holder, "BEGIN");
  Run(*holder, "SELECT * FROM l WHERE id = 1 FOR UPDATE");
  // Shortens the lock wait to a second, so the server reports 1205 quickly while `holder` still
  // has the row.
  Run(*p, "SET SESSION innodb_lock_wait_timeout = 1");
  auto r = p->Exec("UPDATE l SET v = ? WHERE id = 1", {{2}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.code(), 1205);
  EXPECT_EQ(r.err.failure_class(), base::FailureClass::kTransient);
  EXPECT_EQ(p->RetryableFailures(), 1u);
  Run(*holder, "ROLLBACK");
}

// A statement that waits for a lock longer than the socket time-out: the
// client gives up on it, but the server's session still waits and would
// apply it once the lock is free. The pool ends that session before it
// runs anything else, so the statement never takes effect behind the back
// of a retry that looked for it and found nothing.
TEST_F(SqlTest, AStatementCutOffByTheTimeOutDoesNotTakeEffectLater) {
  auto holder = Open(1, 1);
  Config config = db_->config();
  // One second is well below InnoDB's usual lock wait, so the client gives up first while the
  // server's session is still waiting.
  config.io_timeout = 1s;
  auto opened = Pool::Open(config);
  ASSERT_FALSE(opened.err) << opened.err.text();
  auto p = opened.value;
  p->SetMaxIdle(1);
  Run(*holder, "CREATE TABLE c (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  Run(*holder, "INSERT INTO c VALUES (1, 0)");
  // The id is taken before the update, which reuses this one idle connection, so it names the
  // session that is about to be cut off.
  const int64_t cut_off = ConnectionId(*p);
  // Other tests in the process may have raised the counter already, so only the difference is
  // checked.
  const double ended = metrics::testing::Now("roomsub_db_sessions_ended_total");
  Run(*holder, "BEGIN");
  Run(*holder, "SELECT * FROM c WHERE id = 1 FOR UPDATE");
  auto r = p->Exec("UPDATE c SET v = v + ? WHERE id = 1", {{1}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.failure_class(), base::FailureClass::kConnection) << r.err.code() << " " << r.err.text();

  // The caller looks for the effect first, as a retry does.
  int64_t v = -1;
  // Getting a connection for this read is what makes the pool end the cut-off session. The read
  // takes no row lock, so it does not wait for `holder`.
  ASSERT_FALSE(p->QueryRow("SELECT v FROM c WHERE id = 1").Scan(&v));
  EXPECT_EQ(v, 0);
  Run(*holder, "COMMIT");  // a session still waiting for the lock takes it now
  ASSERT_TRUE(Eventually([&] { return ConnectionGone(cut_off); }));
  ASSERT_FALSE(holder->QueryRow("SELECT v FROM c WHERE id = 1").Scan(&v));
  EXPECT_EQ(v, 0) << "the statement given up on was applied after all";
  EXPECT_EQ(metrics::testing::Now("roomsub_db_sessions_ended_total") - ended, 1);

  // The row is free again and ends at exactly 1: this update took effect and the earlier one did
  // not.
  ASSERT_FALSE(p->Exec("UPDATE c SET v = v + ? WHERE id = 1", {{1}}).err);
  ASSERT_FALSE(holder->QueryRow("SELECT v FROM c WHERE id = 1").Scan(&v));
  EXPECT_EQ(v, 1);
}

// A statement waiting on a row lock, with no socket time-out and a long
// lock-wait time-out, is cut short by Interrupt from another thread: it fails
// at the connection level at once, the pool's next statement works, and
// the statement cut short never takes effect (its session was ended).
TEST_F(SqlTest, AnInterruptedStatementFailsAtOnceAndDoesNotTakeEffectLater) {
  auto holder = Open(1, 1);
  Config config = db_->config();
  config.io_timeout = std::chrono::seconds(0);
  auto opened = Pool::Open(config);
  ASSERT_FALSE(opened.err) << opened.err.text();
  auto p = opened.value;
  p->SetMaxIdle(1);
  p->SetMaxOpen(1);
  Run(*holder, "CREATE TABLE i (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  Run(*holder, "INSERT INTO i VALUES (1, 0)");
  // With no socket time-out and a 600 s lock wait, nothing but the interrupt can end the update
  // within the test's 30 s.
  Run(*p, "SET SESSION innodb_lock_wait_timeout = 600");
  const int64_t cut = ConnectionId(*p);
  Run(*holder, "BEGIN");
  Run(*holder, "SELECT * FROM i WHERE id = 1 FOR UPDATE");
  // The future of std::async waits for its thread when destroyed, so a failed assertion below
  // still blocks until the statement ends.
  auto running = std::async(std::launch::async, [&] { return p->Exec("UPDATE i SET v = v + 1 WHERE id = 1"); });
  // Interrupt acts on connections in use, so the update must be seen running on the server first;
  // an earlier call could find nothing to cut.
  ASSERT_TRUE(Eventually([&] {
    int64_t n = 0;
    return !db_->pool()
                .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE 'UPDATE i%'",
                          {{cut}})
                .Scan(&n) &&
           n == 1;
  }));
  p->Interrupt();
  // Without the interrupt it would wait out the 600 s lock wait.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the statement was not cut short";
  auto r = running.get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.failure_class(), base::FailureClass::kConnection) << r.err.code() << " " << r.err.text();
  int64_t v = -1;
  ASSERT_FALSE(p->QueryRow("SELECT v FROM i WHERE id = 1").Scan(&v));
  EXPECT_EQ(v, 0);
  // No polling is needed here, because the query above could run only after the pool had seen the
  // old session end.
  EXPECT_TRUE(ConnectionGone(cut));
  Run(*holder, "COMMIT");
  ASSERT_FALSE(holder->QueryRow("SELECT v FROM i WHERE id = 1").Scan(&v));
  EXPECT_EQ(v, 0) << "the statement cut short was applied after all";
  p->Interrupt();  // nothing in use: nothing happens
  ASSERT_FALSE(p->Exec("UPDATE i SET v = v + 1 WHERE id = 1").err);
}

TEST_F(SqlTest, StatementAfterServerRestartSucceeds) {
  // The test stops and restarts its server, so it uses a private one and leaves the shared
  // server's sessions alone.
  auto server = sqltest::PrivateServer::Start(env_.servers_script, "r@st:art/pw");
  ASSERT_FALSE(server.err) << server.err.text();
  auto opened = Pool::Open(server.value->config());
  ASSERT_FALSE(opened.err);
  auto p = opened.value;
  p->SetMaxIdle(3);
  // Three idle connections, each with a prepared statement.
  {
    // Keeping all three cursors open forces the pool to open three connections. When the vector
    // goes out of scope, their destructors close them and the connections become idle.
    std::vector<Rows> held;
    for (int i = 0; i < 3; ++i) {
      auto r = p->Query("SELECT ?", {{i}});
      ASSERT_FALSE(r.err) << r.err.text();
      held.push_back(std::move(r.value));
    }
  }
  // All three stay idle only because the limit was raised to 3; the default would keep two.
  ASSERT_EQ(p->Stats().idle, 3);
  ASSERT_FALSE(server.value->Stop());
  ASSERT_FALSE(server.value->Restart());
  int64_t v = 0;
  base::Error err = p->QueryRow("SELECT ? + 1", {{1}}).Scan(&v);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(v, 2);
  ASSERT_FALSE(p->Exec("CREATE DATABASE IF NOT EXISTS after_restart").err);
  EXPECT_EQ(p->RetryableFailures(), 0u);
  // Just a lower bound, as two statements need not come across all three stale connections.
  EXPECT_GE(p->Stats().replaced, 1);
  (void)p->Close();
}

TEST_F(SqlTest, EveryOperationFailsAfterClose) {
  auto p = Open(1);
  Run(*p, "CREATE TABLE c (x INT)");
  // The open cursor occupies the only connection, which forces the insert in the other thread to
  // wait.
  auto held = p->Query("SELECT 1");
  ASSERT_FALSE(held.err);
  base::Result<ExecResult> waited;
  std::jthread waiter([&] { waited = p->Exec("INSERT INTO c VALUES (?)", {{1}}); });
  // Close() must find the caller already waiting; otherwise the test would only cover an operation
  // started after the close.
  ASSERT_TRUE(Eventually([&] { return p->Stats().waiting == 1; }));
  EXPECT_FALSE(p->Close());
  waiter.join();
  EXPECT_TRUE(waited.err.Is(ErrClosed)) << waited.err.text();
  EXPECT_FALSE(held.value.Close());  // a cursor opened before still closes cleanly

  EXPECT_TRUE(p->Ping().Is(ErrClosed));
  EXPECT_TRUE(p->Exec("INSERT INTO c VALUES (1)").err.Is(ErrClosed));
  EXPECT_TRUE(p->Exec("INSERT INTO c VALUES (?)", {{1}}).err.Is(ErrClosed));
  EXPECT_TRUE(p->Query("SELECT 1").err.Is(ErrClosed));
  int x = 0;
  EXPECT_TRUE(p->QueryRow("SELECT ?", {{1}}).Scan(&x).Is(ErrClosed));
  EXPECT_FALSE(p->Close());
  // The connection of `held` was still in use when the pool closed, and was closed when its cursor
  // gave it back.
  EXPECT_EQ(p->Stats().open, 0);
}

// Pure text conversion without the fixture, so it needs no server.
TEST(SqlParse, NumberTexts) {
  double d = 0;
  EXPECT_TRUE(ParseFloat("-1.5e3", &d));
  EXPECT_EQ(d, -1500);
  EXPECT_FALSE(ParseFloat("+-1", &d));
  EXPECT_FALSE(ParseFloat("1.5x", &d));

  struct FloatCase {
    double v;
    bool is32;
    const char* want;
  };
  // The pairs mark where the notation changes: 123456 and 0.0001 stay plain, 1e6 and 1.5e-5 take
  // an exponent. 0.1f widened to double is about 0.100000001, so only the 32-bit flag yields
  // "0.1".
  const FloatCase floats[] = {
      {1e6, false, "1e+06"},     {1.5e-5, false, "1.5e-05"}, {123456, false, "123456"},
      {0.0001, false, "0.0001"}, {0.1f, true, "0.1"},        {0, false, "0"},
      {-2.5, false, "-2.5"},     {1e21, false, "1e+21"},     {123456789, false, "1.23456789e+08"},
      {100, false, "100"}};
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, c.is32), c.want);
  }
}

}  // namespace
}  // namespace sql
