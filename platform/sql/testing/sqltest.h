// Support for integration tests against the MariaDB server that scripts/test
// starts: its settings from the TEST_MYSQL_* variables, a private database
// per test process (created, loaded with a schema file, dropped again), and
// a private server for tests that must stop and restart one.
// For tests and benchmarks only; not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/eventually.h"
#include "platform/sql/sql.h"

struct st_mysql;

namespace sqltest {

struct Env {
  sql::Config server;          // host, port, user, password; no schema
  std::string schema_file;     // TEST_SCHEMA
  std::string servers_script;  // TEST_SERVERS_SCRIPT (empty when unset)
};

// Reads TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and TEST_SCHEMA; an error
// names the first one missing.
base::Result<Env> FromEnv();

// Runs every statement of a script (statements end with ';' at a line end;
// lines starting with "--" are comments) on the pool, one after another.
base::Error RunScript(sql::Pool& pool, std::string_view script);
base::Result<std::string> ReadFile(const std::string& path);

// A database of its own, named "<prefix>_<pid>_<n>", dropped on destruction.
class TempDatabase {
 public:
  // Creates the database and, when schema_file is not empty, loads it.
  static base::Result<std::unique_ptr<TempDatabase>> Create(const sql::Config& server, std::string_view prefix,
                                                            const std::string& schema_file);
  ~TempDatabase();

  const std::string& name() const { return name_; }
  // The server's settings with this database as the schema.
  sql::Config config() const;
  // A pool on this database for the test's own checks.
  sql::Pool& pool() { return *pool_; }

 private:
  TempDatabase() = default;
  sql::Config server_;
  std::string name_;
  std::shared_ptr<sql::Pool> pool_;
};

// A MariaDB server of its own (data directory under /tmp, a free loopback
// port, root with the given password), started by the servers script.
// Stopped and removed on destruction. `server_options` go to the server on
// every start (e.g. "--ssl-cert=FILE").
class PrivateServer {
 public:
  static base::Result<std::unique_ptr<PrivateServer>> Start(const std::string& servers_script,
                                                            const std::string& password,
                                                            std::vector<std::string> server_options = {});
  ~PrivateServer();
  base::Error Stop();
  base::Error Restart();  // starts it again after Stop()
  sql::Config config() const;

 private:
  PrivateServer() = default;
  std::string script_;
  std::string root_;  // temporary directory
  std::string dir_;   // data directory given to the script
  std::string password_;
  std::vector<std::string> options_;
  unsigned port_ = 0;
  bool running_ = false;
};

// A plain Connector/C connection over TCP with utf8mb4, bypassing the SQL
// layer: the baseline of the benchmarks. The caller closes it with
// mysql_close.
base::Result<st_mysql*> RawConnect(const sql::Config& config);

// A free TCP port on 127.0.0.1.
base::Result<unsigned> FreePort();

// Polls `cond` every 5 ms until it holds or 30 seconds pass; the last
// answer of `cond`.
template <class F>
bool Eventually(F cond) {
  return base::Eventually(cond, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

}  // namespace sqltest
