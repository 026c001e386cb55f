/*
 * Supplies tests with MySQL settings, throwaway databases and throwaway servers, reporting
 * failures as error values. Settings come from the environment; TempDatabase uses them to create a
 * database through a short-lived admin pool, then runs the schema file over a second pool bound to
 * it. PrivateServer drives an external script to start and stop a server in a temporary directory.
 * Both factories build the object first, so an early error return runs its destructor and cleans
 * up what exists by then.
 */
#include "platform/sql/testing/sqltest.h"
#include "platform/base/testing/free_port.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/format.h"

extern char** environ;

namespace sqltest {

namespace {

base::Result<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as missing.
  if (v == nullptr || *v == '\0') return base::Errorf("environment variable %s is not set", name);
  return std::string(v);
}

// Runs the program and blocks until it exits; only exit code 0 is success. args[0] must be a path,
// because posix_spawn does not search PATH.
base::Error RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers refer into args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Errorf("cannot run %s: %s", args[0], std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; otherwise the child would be left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("waiting for %s: %s", args[0], std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Shows only the first two arguments, which keeps the password passed by Restart out of the
    // message. status is the raw wait status, so on Linux exit code 1 prints as 256.
    return base::Errorf("%s %s failed (status %d)", args[0], args.size() > 1 ? args[1] : "", status);
  }
  return {};
}

}  // namespace

base::Result<Env> FromEnv() {
  Env env;
  auto host = Getenv("TEST_MYSQL_HOST");
  if (host.err) return host.err;
  auto port = Getenv("TEST_MYSQL_PORT");
  if (port.err) return port.err;
  auto user = Getenv("TEST_MYSQL_USER");
  if (user.err) return user.err;
  auto password = Getenv("TEST_MYSQL_PASSWORD");
  if (password.err) return password.err;
  auto schema = Getenv("TEST_SCHEMA");
  if (schema.err) return schema.err;
  env.server.host = host.value;
  env.server.port = static_cast<unsigned>(std::atoi(port.value.c_str()));
  env.server.user = user.value;
  env.server.password = password.value;
  env.schema_file = schema.value;
  // Optional, so it bypasses Getenv; only PrivateServer::Start insists on it.
  if (const char* s = std::getenv("TEST_SERVERS_SCRIPT")) env.servers_script = s;
  return env;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read %s", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stops at the first failing statement; earlier ones stay applied.
base::Error RunScript(sql::Pool& pool, std::string_view script) {
  std::string stmt;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first, 2) == "--") continue;
    stmt.append(line);
    stmt.push_back('\n');
    // Cannot be npos, since blank lines were skipped above. Ignoring trailing blanks lets "SELECT
    // 1; \r" still end a statement.
    size_t last = line.find_last_not_of(" \t\r");
    if (line[last] == ';') {
      // Cuts the semicolon and everything after it: "SELECT 1;\r\n" is sent as "SELECT 1".
      stmt.erase(stmt.find_last_of(';'));
      auto r = pool.Exec(stmt);
      if (r.err) return base::Errorf("%s: %s", stmt, r.err.text());
      stmt.clear();
    }
  }
  // Runs a final statement that has no closing semicolon.
  if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto r = pool.Exec(stmt);
    if (r.err) return base::Errorf("%s: %s", stmt, r.err.text());
  }
  return {};
}

base::Result<std::unique_ptr<TempDatabase>> TempDatabase::Create(const sql::Config& server, std::string_view prefix,
                                                                 const std::string& schema_file) {
  static std::atomic<int> counter{0};
  std::unique_ptr<TempDatabase> db(new TempDatabase());
  db->server_ = server;
  // The admin pools here and in the destructor must connect without a schema, as the database does
  // not exist before the CREATE.
  db->server_.schema.clear();
  // With prefix "app" and pid 4242, the first two calls give app_4242_0 and app_4242_1.
  db->name_ = base::Sprintf("%s_%d_%d", prefix, static_cast<int>(getpid()), counter.fetch_add(1));
  auto admin = sql::Pool::Open(db->server_);
  if (admin.err) return admin.err;
  auto created = admin.value->Exec("CREATE DATABASE `" + db->name_ + "`");
  (void)admin.value->Close();
  if (created.err) return created.err;
  auto pool = sql::Pool::Open(db->config());
  if (pool.err) return pool.err;
  db->pool_ = pool.value;
  if (!schema_file.empty()) {
    auto text = ReadFile(schema_file);
    if (text.err) return text.err;
    if (base::Error err = RunScript(*db->pool_, text.value)) return err;
  }
  return db;
}

sql::Config TempDatabase::config() const {
  sql::Config c = server_;
  c.schema = name_;
  return c;
}

TempDatabase::~TempDatabase() {
  // Null if Create failed before opening the pool.
  if (pool_) (void)pool_->Close();
  auto admin = sql::Pool::Open(server_);
  if (admin.err) return;
  (void)admin.value->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  (void)admin.value->Close();
}

base::Result<unsigned> FreePort() { return base::FreeLoopbackPort(); }

base::Result<std::unique_ptr<PrivateServer>> PrivateServer::Start(const std::string& servers_script,
                                                                  const std::string& password,
                                                                  std::vector<std::string> server_options) {
  if (servers_script.empty()) return base::Error::New("environment variable TEST_SERVERS_SCRIPT is not set");
  std::unique_ptr<PrivateServer> s(new PrivateServer());
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/sqltest-server-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Errorf("mkdtemp: %s", std::strerror(errno));
  s->root_ = tmpl;
  s->dir_ = s->root_ + "/mariadb";
  s->script_ = servers_script;
  s->password_ = password;
  s->options_ = std::move(server_options);
  // Picked once and kept, so config() stays valid across Stop and Restart.
  auto port = FreePort();
  if (port.err) return port.err;
  s->port_ = port.value;
  if (base::Error err = s->Restart()) return err;
  return s;
}

base::Error PrivateServer::Stop() {
  base::Error err = RunCommand({script_, "mariadb-stop", dir_});
  // Cleared even when the script fails, so the destructor does not try a second stop.
  running_ = false;
  return err;
}

base::Error PrivateServer::Restart() {
  // The script takes its arguments by position, with the server options last.
  std::vector<std::string> command = {script_, "mariadb-start", dir_, std::to_string(port_), password_};
  command.insert(command.end(), options_.begin(), options_.end());
  base::Error err = RunCommand(command);
  if (!err) running_ = true;
  return err;
}

sql::Config PrivateServer::config() const {
  sql::Config c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.user = "root";
  c.password = password_;
  return c;
}

PrivateServer::~PrivateServer() {
  // The server has to stop before its data directory is deleted.
  if (running_) (void)Stop();
  std::error_code ec;
  // The error_code overload reports failure without throwing out of the destructor. root_ is empty
  // if mkdtemp failed.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

base::Result<st_mysql*> RawConnect(const sql::Config& c) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("raw connect: out of memory");
  // Without this, the client library would use a Unix socket for the host "localhost".
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(), c.schema.c_str(), c.port, nullptr,
                          0)) {
    // The error text belongs to the handle, so it is copied before the close.
    base::Error err = base::Errorf("raw connect: %s", mysql_error(m));
    mysql_close(m);
    return err;
  }
  return m;
}

}  // namespace sqltest
