// The pool's process-wide figures: statement time and failures by class.
#include <errmsg.h>
#include <mysqld_error.h>

#include <gtest/gtest.h>

#include "platform/base/testing/free_port.h"
#include "platform/metrics/testing/samples.h"
#include "platform/sql/sql.h"
#include "platform/sql/testing/sqltest.h"

namespace sql {
namespace {

using metrics::testing::Now;

// Builds the full sample name with its label, as Now looks it up: "permanent" gives
// roomsub_db_failures_total{class="permanent"}.
std::string Failures(const char* cls) { return std::string("roomsub_db_failures_total{class=\"") + cls + "\"}"; }

TEST(PoolMetricsTest, StatementsAreTimedAndFailuresCountedByClass) {
  auto env = sqltest::FromEnv();
  ASSERT_FALSE(env.err) << env.err.text();
  auto db = sqltest::TempDatabase::Create(env.value.server, "sqlmetrics", "");
  ASSERT_FALSE(db.err) << db.err.text();
  auto p = Pool::Open(db.value->config());
  ASSERT_FALSE(p.err) << p.err.text();
  Pool& pool = *p.value;

  // These figures belong to the whole process, so the test takes readings first and checks how far
  // each one grows, not its absolute value.
  const double statements = Now("roomsub_db_statement_duration_seconds_count");
  const double permanent = Now(Failures("permanent"));
  const double connection = Now(Failures("connection"));
  ASSERT_FALSE(pool.Exec("CREATE TABLE t (k VARCHAR(10) PRIMARY KEY)").err);
  ASSERT_FALSE(pool.Exec("INSERT INTO t VALUES (?)", {{"a"}}).err);
  // The key 'a' is already in the table, so this is the one permanent failure counted below.
  EXPECT_EQ(pool.Exec("INSERT INTO t VALUES (?)", {{"a"}}).err.code(), ER_DUP_ENTRY);
  int64_t n = 0;
  ASSERT_FALSE(pool.QueryRow("SELECT COUNT(*) FROM t").Scan(&n));
  // Four statements ran: CREATE, two INSERTs and the SELECT. The refused INSERT is timed like the
  // others.
  EXPECT_EQ(Now("roomsub_db_statement_duration_seconds_count") - statements, 4);
  EXPECT_EQ(Now(Failures("permanent")) - permanent, 1);
  EXPECT_EQ(Now(Failures("connection")) - connection, 0);

  // A server that cannot be reached.
  Config gone = db.value->config();
  auto port = base::FreeLoopbackPort();
  ASSERT_FALSE(port.err);
  gone.host = "127.0.0.1";
  gone.port = port.value;
  auto dead = Pool::Open(gone);
  // Open succeeds although nothing answers at that port; the connection failure appears with the
  // first statement.
  ASSERT_FALSE(dead.err) << dead.err.text();
  EXPECT_TRUE(dead.value->Exec("INSERT INTO t VALUES (?)", {{"b"}}).err);
  EXPECT_EQ(Now(Failures("connection")) - connection, 1);
  // Still 1 from the duplicate key: an unreachable server adds to the connection class alone.
  EXPECT_EQ(Now(Failures("permanent")) - permanent, 1);
}

}  // namespace
}  // namespace sql
