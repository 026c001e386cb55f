// Integration tests of the MySQL connection against a real MariaDB server.
#include "pkg/dbx/dbx.h"
#include <atomic>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/metrics/testing/samples.h"
#include "platform/sql/testing/sqltest.h"

namespace dbx {
namespace {

using namespace std::chrono_literals;

using sqltest::Eventually;

// Pairs the pool under test with a separate admin pool, so that a test can compare the pool's own
// figures with what the server reports for the temporary database.
class DbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = sqltest::FromEnv();
    ASSERT_FALSE(env.err) << env.err.text();
    env_ = env.value;
    auto tmp = sqltest::TempDatabase::Create(env_.server, "dbxtest", env_.schema_file);
    ASSERT_FALSE(tmp.err) << tmp.err.text();
    tmp_ = std::move(tmp.value);
    (void)tmp_->pool().Close();                 // only the pool under test connects to the database
    ClubDB.reset();                             // each test starts as a fresh process would
    auto admin = sql::Pool::Open(env_.server);  // no schema: not counted with the pool's connections
    ASSERT_FALSE(admin.err);
    admin_ = admin.value;
  }
  void TearDown() override {
    if (ClubDB) ClubDB->Close();
    ClubDB.reset();
    (void)admin_->Close();
  }

  std::string Host() const { return env_.server.host + ":" + std::to_string(env_.server.port); }

  base::Error Connect(int64_t max_idle, int64_t max_open) {
    return ConnMySQL(Host(), tmp_->name(), env_.server.user, env_.server.password, max_idle, max_open);
  }

  // Connections the server has open on the test database (running `like`).
  int64_t ServerConnections(const char* like = "%") {
    // No count is negative, so a failed query cannot be mistaken for zero connections.
    int64_t n = -1;
    // INFO is NULL for a connection that runs nothing, and NULL LIKE '%' is not true. COALESCE
    // turns it into an empty string, so the default pattern counts idle connections as well.
    base::Error err = admin_
                          ->QueryRow(
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND "
                              "COALESCE(INFO, '') LIKE ?",
                              {{tmp_->name()}, {like}})
                          .Scan(&n);
    EXPECT_FALSE(err) << err.text();
    return n;
  }

  // Runs `callers` statements at once, each blocked at the server until the
  // test lets go, and checks the limits while they are blocked.
  void RunBlockedCallers(int callers, int want_open_while_blocked, int want_idle_after) {
    // Lock names are shared by the whole server; the process id keeps two test programs running at
    // once from blocking each other.
    std::string lock = "dbxtest_" + std::to_string(getpid());
    auto holder = sql::Pool::Open(env_.server);
    ASSERT_FALSE(holder.err);
    // A GET_LOCK lock belongs to the session that took it. With a single connection, the
    // RELEASE_LOCK below runs in that same session.
    holder.value->SetMaxOpen(1);
    int64_t got = 0;
    ASSERT_FALSE(holder.value->QueryRow("SELECT GET_LOCK(?, 0)", {{lock}}).Scan(&got));
    // GET_LOCK gives 1 when the lock was obtained and 0 when somebody else holds it; without it
    // the callers below would not block.
    ASSERT_EQ(got, 1);
    // One slot for each caller: thread i writes errs[i] alone, so the vector needs no lock.
    std::vector<base::Error> errs(callers);
    {
      // The threads join at the end of this block, so the errors and the final figures are read
      // after the last caller has finished.
      std::vector<std::jthread> threads;
      for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
          int64_t v = 0;
          // Takes and releases the lock in one statement, so each caller passes it on to the next.
          // The 60 seconds bound the wait if the holder never lets go.
          errs[i] = ClubDB->QueryRow("SELECT GET_LOCK(?, 60) + RELEASE_LOCK(?)", lock, lock).Scan(&v);
        });
      }
      sql::Pool& pool = *ClubDB->DB;
      // With 20 callers and a limit of 10, this waits until 10 connections are in use and the
      // other 10 callers are queued.
      ASSERT_TRUE(Eventually([&] {
        sql::PoolStats s = pool.Stats();
        return s.in_use == want_open_while_blocked && s.waiting == callers - want_open_while_blocked;
      })) << "open "
          << pool.Stats().open << " waiting " << pool.Stats().waiting;
      // The pool counts a connection as in use before its statement need be visible in the
      // server's process list, hence the repeated check.
      EXPECT_TRUE(Eventually([&] { return ServerConnections("SELECT GET_LOCK%") == want_open_while_blocked; }));
      EXPECT_EQ(ServerConnections(), want_open_while_blocked);
      EXPECT_EQ(pool.Stats().open, want_open_while_blocked);
      ASSERT_FALSE(holder.value->QueryRow("SELECT RELEASE_LOCK(?)", {{lock}}).Scan(&got));
    }
    for (const base::Error& e : errs) EXPECT_FALSE(e) << e.text();
    sql::PoolStats s = ClubDB->DB->Stats();
    // The highest number ever open catches a brief overshoot that the samples taken above could
    // miss.
    EXPECT_EQ(s.max_open_seen, want_open_while_blocked);
    // Connections given back beyond the idle limit are closed: after 10 in use with a limit of 5,
    // 5 remain, all idle.
    EXPECT_EQ(s.idle, want_idle_after);
    EXPECT_EQ(s.open, want_idle_after);
    // The server may need a moment to drop connections that the client has already closed.
    EXPECT_TRUE(Eventually([&] { return ServerConnections() == want_idle_after; }));
    (void)holder.value->Close();
  }

  sqltest::Env env_;
  std::unique_ptr<sqltest::TempDatabase> tmp_;
  std::shared_ptr<sql::Pool> admin_;
};

TEST_F(DbxTest, ConnectsWithPasswordHoldingSpecialCharacters) {
  // Checks the test's own input: a password without any of these characters would let the test
  // pass without proving anything.
  ASSERT_NE(env_.server.password.find_first_of("@:/"), std::string::npos);
  base::Error err = Connect(0, 0);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(ClubDB);
  EXPECT_TRUE(ClubDB->Type.empty());
  std::string charset;
  ASSERT_FALSE(ClubDB->QueryRow("SELECT @@character_set_connection").Scan(&charset));
  EXPECT_EQ(charset, "utf8mb4");
  std::string schema;
  ASSERT_FALSE(ClubDB->QueryRow("SELECT DATABASE()").Scan(&schema));
  EXPECT_EQ(schema, tmp_->name());
}

TEST_F(DbxTest, LimitsOfFiveIdleAndTenOpenHoldUnderTwentyCallers) {
  ASSERT_FALSE(Connect(5, 10));
  RunBlockedCallers(20, 10, 5);
}

TEST_F(DbxTest, ZeroLimitsKeepThePoolDefaults) {
  ASSERT_FALSE(Connect(0, 0));
  RunBlockedCallers(12, 12, 2);  // no limit on open connections, two kept idle
}

TEST_F(DbxTest, FailuresLeaveClubDBEmpty) {
  auto port = sqltest::FreePort();
  ASSERT_FALSE(port.err);
  struct Case {
    const char* what;
    std::string host;
    std::string password;
    std::string dbname;
  };
  // The first three hosts are well formed, so these attempts fail later, against the server or the
  // unused port. The last two are refused by SplitHost: 33x6 is no number and 70000 is above
  // 65535.
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(port.value), env_.server.password, tmp_->name()},
      {"wrong password", Host(), env_.server.password + "x", tmp_->name()},
      {"unknown database", Host(), env_.server.password, tmp_->name() + "_none"},
      {"malformed port", env_.server.host + ":33x6", env_.server.password, tmp_->name()},
      {"port out of range", env_.server.host + ":70000", env_.server.password, tmp_->name()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Error err = ConnMySQL(c.host, c.dbname, env_.server.user, c.password, 5, 10);
    EXPECT_TRUE(err);
    EXPECT_FALSE(ClubDB);
  }
}

TEST_F(DbxTest, HostWithoutPortUsesTheStandardPort) {
  struct Case {
    const char* in;
    const char* host;
    unsigned port;
  };
  // Covers a port given and absent, brackets with and without a port, a bare IPv6 address whose
  // colons must not be read as a port separator, and an empty string.
  const Case cases[] = {{"db.local", "db.local", 3306}, {"db.local:3307", "db.local", 3307},
                        {"[::1]:3310", "::1", 3310},    {"[::1]", "::1", 3306},
                        {"::1", "::1", 3306},           {"", "127.0.0.1", 3306}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host;
    unsigned port = 0;
    ASSERT_FALSE(internal::SplitHost(c.in, &host, &port));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }

  // And the client really goes to 3306: a listener there sees the attempt.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  // Lets the bind succeed while old connections on this port still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3306);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 3306 is taken on this machine";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  // accept returns once a client arrives, so the join below completing is itself the proof that
  // ConnMySQL went to port 3306.
  std::jthread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);  // hang up: the client fails after connecting
  });
  base::Error err = ConnMySQL("127.0.0.1", "x", "u", "p", 0, 0);
  server.join();
  ::close(fd);
  EXPECT_TRUE(err);
  EXPECT_FALSE(ClubDB);
}

TEST_F(DbxTest, CloseWritesItsLineAndLaterStatementsFail) {
  testing::internal::CaptureStdout();
  Close();  // never connected
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "db close success!");

  ASSERT_FALSE(Connect(0, 0));
  // A second reference to the handle, to show afterwards that Close neither replaced nor reset
  // ClubDB.
  auto before = ClubDB;
  testing::internal::CaptureStdout();
  Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "db close success!");
  EXPECT_EQ(ClubDB, before);  // left set
  EXPECT_TRUE(ClubDB->Exec("SELECT 1").err.Is(sql::ErrClosed));
  EXPECT_TRUE(ClubDB->DB->Ping().Is(sql::ErrClosed));
}

// For parallel lanes the pool holds at least n connections, opened at
// once and kept idle, whatever lower limits the configuration gave; higher
// limits stay as they were.
TEST_F(DbxTest, KeepOpenHoldsAtLeastNConnectionsIdle) {
  struct Case {
    const char* name;
    int64_t max_idle, max_open;
    int n;
    int want_idle;
  };
  // In the last row just 3 connections are expected although 10 may stay idle: KeepOpen opens what
  // was asked for and does not fill the pool to its limit.
  const Case cases[] = {
      {"limits below n are raised", 2, 4, 8, 8},
      {"pool defaults", 0, 0, 6, 6},
      {"higher limits are kept", 10, 100, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (ClubDB) ClubDB->Close();
    ClubDB.reset();
    // The server may still list the previous row's connections for a moment, and they would spoil
    // the exact count below.
    ASSERT_TRUE(Eventually([&] { return ServerConnections() == 0; }));
    ASSERT_FALSE(Connect(c.max_idle, c.max_open));
    ASSERT_FALSE(KeepOpen(c.n));
    sql::PoolStats s = ClubDB->DB->Stats();
    EXPECT_EQ(s.idle, c.want_idle);
    EXPECT_EQ(s.open, c.want_idle);
    EXPECT_EQ(ServerConnections(), c.want_idle);
    // All of them usable at once: n callers blocked together do not wait.
    std::vector<std::jthread> callers;
    std::atomic<int> done{0};
    for (int i = 0; i < c.n; ++i) {
      callers.emplace_back([&] {
        EXPECT_FALSE(ClubDB->Exec("DO SLEEP(0.2)").err);
        ++done;
      });
    }
    // Destroying the jthreads joins them, so `done` and the wait count are read after all callers
    // have finished.
    callers.clear();
    EXPECT_EQ(done, c.n);
    EXPECT_EQ(ClubDB->DB->Stats().waits, 0);
  }
}

TEST_F(DbxTest, KeepOpenWithoutClubDBFails) { EXPECT_TRUE(KeepOpen(2).Is(sql::ErrClosed)); }

TEST_F(DbxTest, RetryableFailuresAreSurfaced) {
  EXPECT_EQ(RetryableFailures(), 0u);
  // With a single connection, the id read next is that of the connection which later runs the
  // sleep.
  ASSERT_FALSE(Connect(1, 1));
  int64_t id = 0;
  ASSERT_FALSE(ClubDB->QueryRow("SELECT CONNECTION_ID()").Scan(&id));
  base::Result<sql::ExecResult> r;
  std::jthread t([&] { r = ClubDB->Exec("DO SLEEP(60)"); });
  // Waits until the server shows the sleep as running; an earlier KILL would hit an idle
  // connection instead of breaking a statement.
  ASSERT_TRUE(Eventually([&] {
    int64_t n = 0;
    return !admin_
                ->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE 'DO%'",
                           {{id}})
                .Scan(&n) &&
           n == 1;
  }));
  ASSERT_FALSE(admin_->Exec("KILL " + std::to_string(id)).err);
  // The thread writes `r`, so it has to be joined before the result is read.
  t.join();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(RetryableFailures(), 1u);
  EXPECT_EQ(ClubDB->RetryableFailures(), 1u);
}

}  // namespace
}  // namespace dbx

namespace dbx {
namespace {

TEST_F(DbxTest, PoolFiguresAreShownForScrapes) {
  using metrics::testing::Now;
  ASSERT_FALSE(Connect(1, 1));
  // The counter is compared by difference, so the check does not depend on where it stood before.
  const double waits = Now("roomsub_db_connection_waits_total");
  auto held = ClubDB->DB->Query("SELECT 1");  // keeps the one connection in use
  ASSERT_FALSE(held.err) << held.err.text();
  EXPECT_EQ(Now("roomsub_db_connections_open"), 1);
  EXPECT_EQ(Now("roomsub_db_connections{state=\"in_use\"}"), 1);
  EXPECT_EQ(Now("roomsub_db_connections{state=\"idle\"}"), 0);
  std::jthread waiter([] {
    int64_t v = 0;
    EXPECT_FALSE(ClubDB->QueryRow("SELECT 2").Scan(&v));
  });
  // The connection is given back after the second caller is seen waiting; otherwise that caller
  // could find it free and the wait would not be counted.
  ASSERT_TRUE(metrics::testing::WaitFor("roomsub_db_connection_waiters", [](double v) { return v == 1; }));
  (void)held.value.Close();
  waiter.join();
  EXPECT_EQ(Now("roomsub_db_connection_waiters"), 0);
  EXPECT_EQ(Now("roomsub_db_connection_waits_total") - waits, 1);
  EXPECT_EQ(Now("roomsub_db_connections{state=\"in_use\"}"), 0);
  EXPECT_EQ(Now("roomsub_db_connections{state=\"idle\"}"), 1);
}

}  // namespace
}  // namespace dbx
