// The whole local stack for the worker's end-to-end tests: a database of its
// own on the MariaDB server of scripts/test (or on a private server that a
// test may stop), an in-process Kafka test cluster with the family-game and
// notice topics, the devkit configuration server serving deploy/config.yaml
// with the stack's addresses filled in, the devkit log sink, and the built
// worker binary run as a child process in a working directory of its own.
//
// Not thread-safe unless a method says so; one test drives one stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devkit/configserver/config_server.h"
#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "devkit/logsink/sink.h"
#include "devkit/workerstack/relay.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"
#include "platform/sql/testing/sqltest.h"

struct rd_kafka_s;

namespace workerstack {

using namespace std::chrono_literals;

// Calls `probe` every 20 ms until it returns true or `timeout` has passed;
// for state that offers nothing to wait on (rows of a database).
bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout);

// How many times `needle` occurs in `hay`.
size_t Count(std::string_view hay, std::string_view needle);

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle);
// The partitions a worker holds after its latest rebalance, as its line
// shows them ("map[family_game:[0 1]]"); empty before the first.
std::string Held(const std::string& out);
// The end of a long output, for failure messages.
std::string Tail(const std::string& text, size_t n = 4000);
// The texts of the worker's stop lines on standard error ("Received the
// signal to exit kafka server ", "To send cancel signal", "Waitgroup all
// kafka done"), in the order written, each found only when the line has the
// standard logger's form: the local date and time, a blank, the text.
std::vector<std::string> StopLines(const std::string& err);

// Every regular file under `dir` (searched recursively) with its contents,
// by path; empty when `dir` does not exist.
std::map<std::string, std::string> ReadFiles(const std::string& dir);
// One finding "<where> shows the secret <secret>" for each secret that
// occurs in `text`.
std::vector<std::string> FindSecrets(const std::vector<std::string>& secrets, const std::string& where,
                                     const std::string& text);

// The worker binary running as a child process. Its standard output and
// standard error are collected by two reader threads; the Wait* methods
// block on a condition until the awaited text has arrived. The destructor
// kills a worker that is still running.
class Worker {
 public:
  // Starts `binary` in `dir` with the arguments `args` and exactly the
  // environment `env`.
  static base::Result<std::unique_ptr<Worker>> Start(const std::string& binary, const std::string& dir,
                                                     const std::vector<std::string>& env,
                                                     const std::vector<std::string>& args = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Everything written so far (thread-safe).
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until pred(stdout, stderr) holds; false after `timeout` or when
  // the process has ended and both streams are closed without it holding.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds timeout);
  bool WaitStdout(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);

  void Signal(int sig);
  // The child's process id (for reading /proc/<pid>/status).
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended and all of its output has
  // been read, within `timeout` (-1 when a signal ended it); nullopt while
  // it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running() const;

 private:
  Worker() = default;
  void ReadLoop(int fd, std::string* into, bool* closed);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  bool exited_ = false;
  int status_ = 0;
  std::jthread out_reader_, err_reader_, reaper_;
};

// A plain reader of the notice topic (partition 0, from its start), made
// with librdkafka directly so that it shares nothing with the worker's own
// Kafka code.
class NoticeReader {
 public:
  static base::Result<std::unique_ptr<NoticeReader>> Open(const std::string& bootstrap, const std::string& topic);
  ~NoticeReader();
  // Reads until `n` messages have been read in all, or `timeout` passed;
  // returns every message value read so far.
  std::vector<std::string> Read(size_t n, std::chrono::milliseconds timeout);
  // The partition's end offset as the broker reports it: the number of
  // notices published so far.
  base::Result<int64_t> Published();

 private:
  NoticeReader() = default;
  rd_kafka_s* rk_ = nullptr;
  std::string topic_;
  std::vector<std::string> values_;
};

// The offset that consumer group `group` has committed for partition
// `partition` of `topic` (the position it resumes from; negative when none),
// asked of the brokers without joining the group.
base::Result<int64_t> CommittedOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                                      int32_t partition);

// Commits `offset` for partition `partition` of `topic` as consumer group
// `group`, without joining it: the group must have no members (the test
// cluster refuses a commit from outside a group that has had members).
base::Error CommitOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                         int32_t partition, int64_t offset);

// The low and high watermarks of partition `partition` of `topic`: the
// offset of its oldest message still kept and the offset after its newest.
base::Result<std::pair<int64_t, int64_t>> Watermarks(const std::string& bootstrap, const std::string& topic,
                                                     int32_t partition);

struct StackOptions {
  int family_game_partitions = 1;
  // A MariaDB server of the test's own, which the test may stop and start.
  bool private_mysql = false;
  // Passwords used nowhere else: the worker logs in to MySQL as a user of
  // the stack's own and to a Redis server of the stack's own, each with a
  // password made for this stack (scripts/test's servers have fixed ones).
  bool own_secrets = false;
  // The worker reaches MySQL through a relay (relay()) that the test can
  // make stop forwarding.
  bool mysql_relay = false;
  // Brokers of the Kafka test cluster; with more than one, every partition
  // of the stack's topics and the worker's group are led by broker 1, so a
  // test can put a topic of its own on another broker and silence it.
  int kafka_brokers = 1;
  // The configuration server in access-key mode with this key: requests a
  // worker does not sign with it are refused (401).
  std::string config_secret;
  // Above zero: the worker reaches MySQL through a relay that holds each
  // direction's bytes this long, as a database across a network would be.
  std::chrono::microseconds mysql_delay{0};
};

// How one worker process is started.
struct WorkerOptions {
  // The configuration-center settings from "corvel.json" in the working
  // directory instead of the corvel_* variables.
  bool settings_file = false;
  // The client keeps its local backup (".roomsub_default") and starts from
  // it when the server is down: "enable_local_cache" in corvel.json with
  // settings_file, else corvel_enable_local_cache=1 and corvel_backup_dir.
  bool local_backup = false;
  // Without settings_file: the backup's folder (corvel_backup_dir); empty:
  // the working directory.
  std::string backup_dir;
  // The working directory; empty: the stack's own (work_dir()). A second
  // worker of the group gets one from NewWorkDir().
  std::string work_dir;
  // The binary; empty: the worker's. Fault tests use roomsub_throwing.
  std::string binary;
  // More environment variables ("NAME=value"), for the roomsub_* knobs.
  std::vector<std::string> env;
  // Command-line arguments.
  std::vector<std::string> args;
};

// The test-only worker with a handler that throws under flag "777".
std::string ThrowingWorkerBinary();

// The secrets that the stack puts into the configuration; none of them may
// ever appear in the worker's output.
struct Secrets {
  std::string mysql_password;
  std::string redis_password;
  std::string alilog_secret;
  std::string gsdk_key;
  std::vector<std::string> All() const { return {mysql_password, redis_password, alilog_secret, gsdk_key}; }
};

class Stack {
 public:
  static constexpr const char* kNamespace = "roomsub.yaml";
  static constexpr const char* kFamilyGame = "family_game";  // as in deploy/config.yaml
  static constexpr const char* kTopicMsg = "club_msg";

  static base::Result<std::unique_ptr<Stack>> Start(StackOptions options = {});
  ~Stack();

  // The configuration document: deploy/config.yaml with its placeholders
  // filled and the mysql database set to the stack's own.
  std::string& config() { return config_; }
  // Sets `key` of the top-level `section` to the YAML text `value` in the
  // document; false when the document has no such key.
  bool SetConfig(const std::string& section, const std::string& key, const std::string& value);
  // Publishes the document to the configuration server.
  void PublishConfig();
  // The configuration server. Its Stop takes it really down (nothing
  // listens, open connections are closed) and Start brings it back on the
  // same port with what was published.
  configserver::ConfigServer& config_server() { return *config_server_; }

  // Starts the worker; with `settings_file` the configuration-center
  // settings come from "corvel.json" in its working directory, otherwise
  // from the corvel_* variables.
  base::Result<std::unique_ptr<Worker>> StartWorker(bool settings_file = false);
  base::Result<std::unique_ptr<Worker>> StartWorker(const WorkerOptions& options);
  const std::string& work_dir() const { return work_dir_; }
  // A new, empty working directory, removed with the stack.
  base::Result<std::string> NewWorkDir();
  // The name of the configuration-center backup file in a working directory.
  static std::string BackupFile(const std::string& work_dir) { return work_dir + "/.roomsub_default"; }

  // Publishes one family-game event (partition -1: the client's choice),
  // with `key` when given.
  base::Error PublishEvent(const std::string& json, int32_t partition = -1,
                           std::optional<std::string_view> key = std::nullopt);

  NoticeReader& notices() { return *notices_; }
  logsink::Sink& sink() { return *sink_; }
  // The test's own pool on the stack's database.
  sql::Pool& db() { return database_->pool(); }
  const sqltest::TempDatabase& database() const { return *database_; }
  // The private server (private_mysql only).
  sqltest::PrivateServer* private_server() { return private_server_.get(); }

  const Secrets& secrets() const { return secrets_; }
  const std::string& bootstrap() const { return kafka_->Bootstrap(); }
  devkit::kafka::MockCluster& kafka() { return *kafka_; }
  // The relay in front of MySQL (mysql_relay or mysql_delay only).
  Relay* relay() { return relay_.get(); }
  std::string mysql_addr() const;
  const std::string& redis_addr() const { return redis_addr_; }

 private:
  Stack() = default;

  StackOptions options_;
  Secrets secrets_;
  std::unique_ptr<sqltest::PrivateServer> private_server_;
  std::unique_ptr<sqltest::TempDatabase> database_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<devkit::kafka::MockCluster> kafka_;
  std::unique_ptr<devkit::kafka::Publisher> publisher_;
  std::unique_ptr<NoticeReader> notices_;
  std::unique_ptr<logsink::Sink> sink_;
  std::unique_ptr<configserver::ConfigServer> config_server_;
  std::string config_;
  std::string redis_addr_;
  std::string work_dir_;
  std::vector<std::string> more_dirs_;
  std::string servers_script_;
  std::string redis_dir_;   // own_secrets: the private Redis's directory
  std::string mysql_user_;  // own_secrets: the worker's MySQL user
};

// One row of a table as texts by column name (NULL as ""); empty when no
// row matched.
std::map<std::string, std::string> QueryOne(sql::Pool& pool, const std::string& query,
                                            std::initializer_list<sql::Param> params = {});
// The single integer a query yields; -1 when it fails.
int64_t QueryInt(sql::Pool& pool, const std::string& query, std::initializer_list<sql::Param> params = {});

}  // namespace workerstack
