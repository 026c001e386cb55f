// Integration tests of the database library against a real MariaDB server.
#include "lib/db/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "platform/sql/testing/sqltest.h"

namespace db {

// A record exercising every field kind of Query2.
struct Probe {
  int64_t ID = 0;
  int8_t Small = 0;
  uint16_t U = 0;
  bool Flag = false;
  std::string Name;
  // Its json key equals a column that the tests select, so a value here would mean that matching
  // had used a key other than `sql`.
  std::string NoKey;
  double Ratio = 0;
  float F = 0;
  std::vector<uint8_t> Raw;
  int64_t First = 0;
  int64_t Second = 0;  // same key as First: this one wins
  // A map is not a kind Query2 can fill; the field has an `sql` key and a matching column to show
  // that it is skipped without an error.
  std::map<std::string, int> Other;
};
BASE_RECORD(Probe, BASE_FIELD(ID, R"(sql:"id")"), BASE_FIELD(Small, R"(sql:"small")"), BASE_FIELD(U, R"(sql:"u")"),
            BASE_FIELD(Flag, R"(sql:"flag")"), BASE_FIELD(Name, R"(sql:"name" json:"n")"),
            BASE_FIELD(NoKey, R"(json:"name")"), BASE_FIELD(Ratio, R"(sql:"ratio")"), BASE_FIELD(F, R"(sql:"f")"),
            BASE_FIELD(Raw, R"(sql:"raw")"), BASE_FIELD(First, R"(sql:"dup")"), BASE_FIELD(Second, R"(sql:"dup")"),
            BASE_FIELD(Other, R"(sql:"other")"))

namespace {

using namespace std::chrono_literals;

using sqltest::Eventually;

// Gives each test a temporary database of its own with the empty tables k and probe, so row counts
// and auto-increment ids start afresh and no test sees another's rows.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = sqltest::FromEnv();
    ASSERT_FALSE(env.err) << env.err.text();
    auto tmp = sqltest::TempDatabase::Create(env.value.server, "dbtest", env.value.schema_file);
    ASSERT_FALSE(tmp.err) << tmp.err.text();
    tmp_ = std::move(tmp.value);
    auto pool = sql::Pool::Open(tmp_->config());
    ASSERT_FALSE(pool.err);
    d_.DB = pool.value;
    // v is the primary key, so a repeated text is rejected, and there is no auto-increment column,
    // so an insert reports id 0.
    Run("CREATE TABLE k (v VARCHAR(10) PRIMARY KEY, n INT NOT NULL DEFAULT 0)");
    // flag and f are text columns so that rows can hold values that do not parse as their fields'
    // types. extra has no field in Probe and must be ignored.
    Run("CREATE TABLE probe (id INT AUTO_INCREMENT PRIMARY KEY, small INT, u INT, flag VARCHAR(10), "
        "name VARCHAR(20), ratio DOUBLE, f VARCHAR(20), raw VARBINARY(10), dup INT, other INT, extra INT)");
  }
  void TearDown() override { d_.Close(); }

  // A failed ASSERT returns from Run only, not from the test that called it; the caller carries on
  // with its next statement.
  void Run(std::string_view q) {
    auto r = d_.Exec(q);
    ASSERT_FALSE(r.err) << q << ": " << r.err.text();
  }

  int64_t Count(const std::string& table) {
    // Starts at -1 so that a failed scan cannot be mistaken for an empty table.
    int64_t n = -1;
    // A table name cannot be a `?` parameter, so it is joined into the text; pass only fixed
    // names.
    EXPECT_FALSE(d_.QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n));
    return n;
  }

  // Declared before d_ and so destroyed after it: the handle lets go of its pool before the
  // temporary database object goes away.
  std::unique_ptr<sqltest::TempDatabase> tmp_;
  Database d_;
};

TEST_F(DbTest, InsertUpdateDelete) {
  auto ins = d_.Insert("INSERT INTO k (v) VALUES (?)", "a");
  ASSERT_FALSE(ins.err) << ins.err.text();
  EXPECT_EQ(ins.value, 0);  // no auto-increment column
  // The same key again breaks the primary key; the server's message must come back unchanged
  // beside the -1.
  auto dup = d_.Insert("INSERT INTO k (v) VALUES (?)", "a");
  EXPECT_EQ(dup.value, -1);
  ASSERT_TRUE(dup.err);
  EXPECT_EQ(dup.err.text(), "Duplicate entry 'a' for key 'PRIMARY'");

  // Matching no row is a success with the value 0, unlike a failure, which gives -1.
  auto none = d_.Update("UPDATE k SET n = ? WHERE v = ?", 1, "zz");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, 0);
  auto one = d_.Update("UPDATE k SET n = ? WHERE v = ?", 1, "a");
  EXPECT_EQ(one.value, 1);
  auto same = d_.Update("UPDATE k SET n = ? WHERE v = ?", 1, "a");
  EXPECT_EQ(same.value, 0);  // rows changed, not rows matched

  // Delete returns what Update returns for the same statement.
  const char* statements[] = {"DELETE FROM k WHERE v = ?", "DELETE FROM nosuch WHERE v = ?"};
  // The first statement succeeds and the second fails on a missing table, so both the counts and
  // the error texts are compared.
  for (const char* q : statements) {
    SCOPED_TRACE(q);
    // Puts the row back before each of the two calls, so both find one row to delete. IGNORE makes
    // this harmless when the row is still there, as it is after the failing statement.
    Run("INSERT IGNORE INTO k (v) VALUES ('a')");
    auto del = d_.Delete(q, "a");
    Run("INSERT IGNORE INTO k (v) VALUES ('a')");
    auto upd = d_.Update(q, "a");
    EXPECT_EQ(del.value, upd.value);
    EXPECT_EQ(del.err.text(), upd.err.text());
  }
}

TEST_F(DbTest, EveryOperationFailsAfterClose) {
  d_.Close();
  d_.Close();  // reports nothing, also the second time
  std::vector<Probe> probes;
  int64_t n = 0;
  // Statements with and without parameters are mixed so that both ways of running them are
  // covered. QueryRow returns no error itself; it shows up in Scan.
  base::Error errs[] = {
      d_.Exec("INSERT INTO k (v) VALUES ('x')").err,
      d_.Exec("INSERT INTO k (v) VALUES (?)", "x").err,
      d_.Query("SELECT 1").err,
      d_.QueryRow("SELECT ?", 1).Scan(&n),
      d_.Insert("INSERT INTO k (v) VALUES (?)", "x").err,
      d_.Update("UPDATE k SET n = ?", 1).err,
      d_.Delete("DELETE FROM k").err,
      d_.Select("SELECT 1").err,
      d_.SelectOne("SELECT ?", 1).err,
      d_.Query2("SELECT 1 AS id", &probes),
  };
  for (const base::Error& e : errs) EXPECT_TRUE(e.Is(sql::ErrClosed)) << e.text();
}

TEST_F(DbTest, SelectRowsOfTexts) {
  auto empty = d_.Select("SELECT v FROM k WHERE v = ?", "none");
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
  // k is still empty here, so SelectOne gives an empty row and no error, where QueryRow would
  // report sql::ErrNoRows on scanning.
  auto one = d_.SelectOne("SELECT v FROM k");
  ASSERT_FALSE(one.err);
  EXPECT_TRUE(one.value.empty());

  // Typed values of a prepared statement become their text forms; NULL the empty text.
  auto typed = d_.Select(
      "SELECT ? AS i, CAST(? AS DOUBLE) AS d, NULL AS n, 1 AS a, 2 AS a, "
      "CAST('2020-06-01 08:30:00' AS DATETIME) AS t",
      -5, 1000000);
  ASSERT_FALSE(typed.err) << typed.err.text();
  ASSERT_EQ(typed.value.size(), 1u);
  const OneRow& r = typed.value[0];
  EXPECT_EQ(r.Get("i"), "-5");
  // The bound integer 1000000 is cast to DOUBLE by the server, so it arrives as a floating value
  // and takes that type's default text form.
  EXPECT_EQ(r.Get("d"), "1e+06");
  // Get gives the empty text for a NULL and for a missing column alike; only Exist tells them
  // apart.
  EXPECT_TRUE(r.Exist("n"));
  EXPECT_EQ(r.Get("n"), "");
  EXPECT_EQ(r.Get("a"), "2");  // the later of two equal names
  EXPECT_EQ(r.Get("t"), "2020-06-01 08:30:00");

  Run("INSERT INTO k (v, n) VALUES ('x', 1), ('y', 2)");
  auto rows = d_.Select("SELECT v, n FROM k ORDER BY v");
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[1].Get("v"), "y");
  EXPECT_EQ(rows.value[1].GetInt("n"), 2);
  auto first = d_.SelectOne("SELECT v FROM k ORDER BY v");
  EXPECT_EQ(first.value.Get("v"), "x");
}

TEST_F(DbTest, Query2DestinationErrorsRunNothing) {
  // Would leave a row in k if any call below reached the server, which the count at the end would
  // reveal.
  const char* insert = "INSERT INTO k (v) VALUES ('ran')";
  std::vector<Probe> list;
  Probe single;
  std::vector<std::shared_ptr<Probe>> refs;
  std::vector<int> numbers;
  std::vector<std::string> texts;
  // A typed null pointer passes the compile-time pointer check and is caught by the comparison
  // with nullptr. The literal nullptr below is not a pointer type at all and fails one step
  // earlier, with the same error.
  std::vector<Probe>* null_list = nullptr;
  // Not null itself, so it gets past the null check and fails because what it points to is a
  // pointer, not a vector.
  std::vector<Probe>** ref_ref = &null_list;
  struct Case {
    const char* what;
    base::Error got;
    base::Error want;
  };
  // The calls run while this array is being built, so all of them are over before the first check.
  const Case cases[] = {
      {"list by value", d_.Query2(insert, list), ErrNotPointer},
      {"null pointer", d_.Query2(insert, null_list), ErrNotPointer},
      {"nullptr", d_.Query2(insert, nullptr), ErrNotPointer},
      {"single record", d_.Query2(insert, &single), ErrNotSlicePointer},
      {"pointer to pointer", d_.Query2(insert, ref_ref), ErrNotSlicePointer},
      {"references to records", d_.Query2(insert, &refs), ErrNotStructSlicePointer},
      {"numbers", d_.Query2(insert, &numbers), ErrNotStructSlicePointer},
      {"texts", d_.Query2(insert, &texts), ErrNotStructSlicePointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.got.Is(c.want)) << c.got.text();
  }
  EXPECT_EQ(ErrNotPointer.text(), "is not pointer");
  EXPECT_EQ(ErrNotSlicePointer.text(), "is not slice pointer");
  EXPECT_EQ(ErrNotStructSlicePointer.text(), "is not struct slice pointer");
  EXPECT_EQ(Count("k"), 0);
}

TEST_F(DbTest, Query2FillsFieldsByTheirSqlKeys) {
  // The rows get ids 1 to 6, so got[i] holds id i + 1. Each row carries its own edge cases:
  // overflow, NULL, unparsable text, a negative for the unsigned field, and several spellings of
  // flag.
  Run("INSERT INTO probe (small, u, flag, name, ratio, f, raw, dup, other, extra) VALUES "
      "(300, 65535, 'false', 'ann', 0.5, '2.5', 'r\\0w', 7, 9, 1), "
      "(-1, NULL, '0', NULL, NULL, 'x', NULL, NULL, NULL, NULL), "
      "(NULL, -3, 'False', '', 1e6, NULL, '', 8, 1, 1), "
      "(1, 4, 'no', 'z', 2, '1', 'a', 1, 1, 1), "
      "(1, 4, '', 'z', 2, '1', 'a', 1, 1, 1), "
      "(1, 4, NULL, 'z', 2, '1', 'a', 1, 1, 1)");
  // Three blank records to start with; a call that appended would return nine instead of six.
  std::vector<Probe> got(3);  // earlier content is replaced
  // Prepared (typed integers) and plain (all texts) give the same records.
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    // Passing a parameter is what selects the prepared form. id > 0 holds for every row, so both
    // statements return the same six.
    base::Error err = prepared ? d_.Query2("SELECT * FROM probe WHERE id > ? ORDER BY id", &got, 0)
                               : d_.Query2("SELECT * FROM probe ORDER BY id", &got);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].ID, 1);
    // 300 - 256 = 44: the low eight bits are kept, not clamped to 127 or turned into 0.
    EXPECT_EQ(got[0].Small, 44);  // 300 wraps in 8 bits
    EXPECT_EQ(got[0].U, 65535);
    EXPECT_FALSE(got[0].Flag);
    EXPECT_EQ(got[0].Name, "ann");
    EXPECT_EQ(got[0].NoKey, "");  // no sql key: never filled
    EXPECT_EQ(got[0].Ratio, 0.5);
    EXPECT_EQ(got[0].F, 2.5f);
    // The zero byte in the middle survives, so the value is taken by its length and not as a C
    // string.
    EXPECT_EQ(got[0].Raw, (std::vector<uint8_t>{'r', 0, 'w'}));
    EXPECT_EQ(got[0].First, 0);
    EXPECT_EQ(got[0].Second, 7);  // the later field with the key
    // The column holds 9 in this row, yet the field stays empty because of its kind.
    EXPECT_TRUE(got[0].Other.empty());

    EXPECT_EQ(got[1].Small, -1);
    EXPECT_EQ(got[1].U, 0);      // NULL
    EXPECT_TRUE(got[1].Flag);    // "0"
    EXPECT_EQ(got[1].Name, "");  // NULL
    EXPECT_EQ(got[1].Ratio, 0);  // NULL
    EXPECT_EQ(got[1].F, 0);      // "x" does not parse
    EXPECT_TRUE(got[1].Raw.empty());

    EXPECT_EQ(got[2].Small, 0);  // NULL
    EXPECT_EQ(got[2].U, 0);      // -3 is no unsigned number
    EXPECT_TRUE(got[2].Flag);    // "False"
    // Goes through the text "1e+06" and back, so a double must accept the exponent form.
    EXPECT_EQ(got[2].Ratio, 1e6);
    EXPECT_TRUE(got[3].Flag);   // "no"
    EXPECT_TRUE(got[4].Flag);   // ""
    // NULL gives the zero value, false, while the empty text one row earlier gives true. Query2
    // must therefore keep the two apart, although Select shows both as "".
    EXPECT_FALSE(got[5].Flag);  // NULL
  }
  // No matching row is a success that replaces the six records with an empty list.
  EXPECT_FALSE(d_.Query2("SELECT * FROM probe WHERE id = ?", &got, 999));
  EXPECT_TRUE(got.empty());
}

TEST_F(DbTest, Query2ParsesIntegerTextsStrictly) {
  struct Case {
    const char* text;
    int8_t small;
  };
  // Only a whole decimal text counts: a leading space, trailing letters or a fraction gives 0, not
  // the digits read so far. "-128" is the lowest int8_t and fits; "300" parses and then wraps to
  // 44.
  const Case cases[] = {{"12abc", 0}, {"12", 12}, {"+12", 12}, {" 12", 0}, {"1.5", 0}, {"-128", -128}, {"300", 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Probe> got;
    ASSERT_FALSE(d_.Query2("SELECT ? AS small", &got, c.text));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Small, c.small);
  }
}

TEST_F(DbTest, RowStreamEndedByAFailureIsReported) {
  // A second pool, so that watching and killing the connection does not depend on the one that is
  // blocked and adds nothing to d_'s failure count.
  auto admin = sql::Pool::Open(tmp_->config());
  ASSERT_FALSE(admin.err);
  for (bool records : {false, true}) {
    const char* what = records ? "Query2" : "Select";
    SCOPED_TRACE(what);
    // The first row is large enough to reach the client at once; the server
    // then sleeps in the second until its connection is killed. The text
    // names the round, so that a killed connection of an earlier round
    // still listed by the server is not taken for this one.
    const std::string q = std::string("SELECT seq AS id, REPEAT('x', 100000) AS name, '") + what +
                          "' AS round FROM seq_1_to_3 WHERE SLEEP(IF(seq = 2, 60, 0)) = 0";
    // Read anew in each round because the count keeps growing; the check below is on the
    // difference.
    uint64_t failures = d_.RetryableFailures();
    // One blank record, so that the check at the end can tell an untouched destination from one
    // that was emptied or filled.
    std::vector<Probe> got(1);
    base::Error err;
    // The query blocks until its connection is killed, so it needs its own thread. reader is
    // declared after q, got and err and joins on destruction, so they outlive it even when an
    // ASSERT below returns early.
    std::jthread reader([&] { err = records ? d_.Query2(q, &got) : d_.Select(q).err; });
    int64_t id = 0;
    // Scan fails with sql::ErrNoRows until the query is listed as sleeping. Killing it sooner
    // could end it before any row was sent, which would not test a result cut off halfway.
    ASSERT_TRUE(Eventually([&] {
      // In its sleep the server has already sent the header and the first row.
      return !admin.value
                  ->QueryRow(
                      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO = ? AND "
                      "STATE = 'User sleep'",
                      {{tmp_->name()}, {q}})
                  .Scan(&id);
    }));
    ASSERT_FALSE(admin.value->Exec("KILL " + std::to_string(id)).err);
    // Must come before err and got are read: the other thread writes them, and the join is what
    // makes its writes visible here.
    reader.join();
    EXPECT_TRUE(err) << "a cut-off result passed for a whole one";
    EXPECT_EQ(err.failure_class(), base::FailureClass::kConnection) << err.text();
    EXPECT_EQ(d_.RetryableFailures(), failures + 1);
    // Tells something only in the Query2 round, where a first row had already been read; Select is
    // never given this list.
    EXPECT_EQ(got.size(), 1u);  // destination untouched
  }
}

TEST_F(DbTest, ProcStatusTurnsErrorsIntoMinus99) {
  // MariaDB has no EXEC statement: the call fails, and the failure becomes
  // the status pair.
  auto [status, message] = d_.ProcStatus("p_status", 1, "x");
  EXPECT_EQ(status, -99);
  // Two arguments give two placeholders, and the server's message quotes the call text.
  EXPECT_NE(message.find("EXEC p_status ?,?"), std::string::npos) << message;
  auto r = d_.ExecProc("p_exec");
  // ExecProc gives 0 on failure, unlike Insert and Update, which give -1, so the error has to be
  // checked.
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(r.err);
}

TEST_F(DbTest, QueuedStatementsRunInOrderOneAtATime) {
  // The auto-increment id records the order in which the inserts took effect, which is what the
  // final select sorts by.
  Run("CREATE TABLE q (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))");
  // The first one is slow: if anything ran beside it, b or c would get the smaller id.
  d_.Queue("INSERT INTO q (v) SELECT ? FROM DUAL WHERE SLEEP(0.3) = 0", "a");
  d_.Queue("INSERT INTO nosuch (v) VALUES (?)", "lost");  // fails silently
  d_.Queue("INSERT INTO q (v) VALUES (?)", "b");
  d_.Queue("INSERT INTO q (v) VALUES ('c')");
  // Queue returns at once, so the test has to wait for the worker. It also keeps TearDown from
  // closing the shared pool while statements are pending. Three rows out of four statements means
  // that the failed one did not stop the queue.
  ASSERT_TRUE(Eventually([&] { return Count("q") == 3; }));
  auto rows = d_.Select("SELECT v FROM q ORDER BY id");
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.value.size(), 3u);
  EXPECT_EQ(rows.value[0].Get("v"), "a");
  EXPECT_EQ(rows.value[1].Get("v"), "b");
  EXPECT_EQ(rows.value[2].Get("v"), "c");
}

}  // namespace
}  // namespace db
