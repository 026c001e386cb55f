// A googletest fixture around one Stack and the worker it runs, shared by
// the worker's end-to-end and fault tests: starting the stack and the
// worker, publishing events, changing the configuration while the worker
// runs, reading the club tables, the orderly stop and the secret check.
// Header-only, for test binaries (which link googletest and nlohmann_json).
#pragma once

#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devkit/workerstack/stack.h"

namespace workerstack {

// One family-game event, member by member, and its JSON text.
using Event = std::map<std::string, std::string>;
inline std::string Json(const Event& e) { return nlohmann::json(e).dump(); }

class WorkerTest : public testing::Test {
 protected:
  static constexpr auto kStartWait = 30s;  // start-up through the first rebalance
  // A start that follows a member of the same group: the group waits up to
  // the session time-out (30 s) for its members before it assigns.
  static constexpr auto kRestartWait = 90s;
  static constexpr auto kWait = 20s;  // one effect of one event

  // A club of kind 1 (arena) whose name needs escaping in JSON and whose
  // manager id does not fit 32 bits (it is sent reduced: 2^32 + 42 -> 42),
  // with one manager (7) and one plain member (8).
  static constexpr int kClub = 5;
  static constexpr int64_t kManagerId = (int64_t{1} << 32) + 42;
  static constexpr char kClubName[] = "A1<b>&";

  void StartStack(StackOptions options = {}) {
    auto s = Stack::Start(options);
    ASSERT_FALSE(s.err) << s.err.text();
    stack_ = std::move(s.value);
  }

  void SeedClubs() {
    auto a = stack_->db().Exec("INSERT INTO club_friends (id, manage_game_user_id, `union`, name) VALUES (?, ?, 1, ?)",
                               {kClub, kManagerId, kClubName});
    ASSERT_FALSE(a.err) << a.err.text();
    auto b = stack_->db().Exec(
        "INSERT INTO club_member_friends (club_friends_id, game_user_id, is_manage, remark) VALUES (?, 7, 1, "
        "'manager'), "
        "(?, 8, 0, 'member')",
        {kClub, kClub});
    ASSERT_FALSE(b.err) << b.err.text();
  }

  // Starts a worker and waits until its consumer holds its partitions.
  void StartWorker(bool settings_file = false) {
    WorkerOptions options;
    options.settings_file = settings_file;
    StartWorker(options, &worker_);
  }
  // A member that left the group (or died) stays in it until its session
  // times out (30 s), and only then is a new one given partitions.
  void StartWorker(const WorkerOptions& options, std::unique_ptr<Worker>* into,
                   std::chrono::milliseconds timeout = kStartWait) {
    auto w = stack_->StartWorker(options);
    ASSERT_FALSE(w.err) << w.err.text();
    *into = std::move(w.value);
    ASSERT_TRUE((*into)->WaitStdout("kafka consumer rebalance: {assigned", timeout))
        << "stdout:\n"
        << (*into)->Stdout() << "\nstderr:\n"
        << (*into)->Stderr();
  }

  void Publish(const Event& e, int32_t partition = -1) {
    base::Error err = stack_->PublishEvent(Json(e), partition);
    ASSERT_FALSE(err) << err.text();
  }

  // Publishes the document with `key` of `section` changed and waits until
  // the worker has printed the configuration block again showing `shown`.
  void ChangeConfig(const std::string& section, const std::string& key, const std::string& value,
                    const std::string& shown) {
    ASSERT_TRUE(stack_->SetConfig(section, key, value));
    const size_t blocks = Count(worker_->Stdout(), "====load config end");
    stack_->PublishConfig();
    ASSERT_TRUE(worker_->WaitFor(
        [&](const std::string& out, const std::string&) {
          const size_t at = out.rfind(shown);
          return Count(out, "====load config end") > blocks && at != std::string::npos &&
                 at > out.rfind("====load config start");
        },
        kWait))
        << worker_->Stdout();
  }

  std::map<std::string, std::string> Preauth(const std::string& uuid) {
    return QueryOne(stack_->db(), "SELECT * FROM pre_authorization_info WHERE uuid = ?", {uuid});
  }
  std::map<std::string, std::string> DissolveRow(const std::string& uuid) {
    return QueryOne(stack_->db(), "SELECT * FROM game_dissolve_reason WHERE uuid = ?", {uuid});
  }
  bool HasDissolveRow(const std::string& uuid) { return !DissolveRow(uuid).empty(); }

  // SIGINT (or SIGTERM), the three stop lines in order, exit status 0.
  void StopInOrder() { StopInOrder(*worker_); }
  static void StopInOrder(Worker& worker, int sig = SIGINT) {
    worker.Signal(sig);
    auto status = worker.WaitExit(kWait);
    ASSERT_TRUE(status.has_value()) << "the worker did not stop:\n" << worker.Stderr();
    EXPECT_EQ(*status, 0) << Tail(worker.Stderr());
    ExpectStopLines(worker.Stderr());
    EXPECT_TRUE(worker.Stdout().ends_with("db close success!")) << Tail(worker.Stdout());
  }

  static void ExpectStopLines(const std::string& err) {
    EXPECT_EQ(StopLines(err), (std::vector<std::string>{"Received the signal to exit kafka server ",
                                                        "To send cancel signal", "Waitgroup all kafka done"}))
        << err;
  }

  // None of the stack's secrets in what `worker` wrote, nor in `files`
  // (path -> contents); each secret is in the document, so the check means
  // something.
  // A pool of one connection on the stack's database, for a session of the
  // test's own (a transaction, a table lock held across calls).
  std::shared_ptr<sql::Pool> Session() {
    auto p = sql::Pool::Open(stack_->database().config());
    EXPECT_FALSE(p.err) << p.err.text();
    p.value->SetMaxOpen(1);
    p.value->SetMaxIdle(1);
    return p.value;
  }

  // A figure of the run: a "[ measured ] <key> = <value>" line and a
  // property of the test's result.
  static void Report(const std::string& key, int64_t value) {
    RecordProperty(key, static_cast<int>(value));
    std::printf("[ measured ] %s = %lld\n", key.c_str(), static_cast<long long>(value));
  }

  void ExpectNoSecrets(const Worker& worker, const std::map<std::string, std::string>& files = {}) {
    const std::vector<std::string> secrets = stack_->secrets().All();
    for (const std::string& secret : secrets) {
      ASSERT_NE(stack_->config().find(secret), std::string::npos) << "the document lacks the secret " << secret;
    }
    std::vector<std::string> found = FindSecrets(secrets, "stdout", worker.Stdout());
    for (auto& f : FindSecrets(secrets, "stderr", worker.Stderr())) found.push_back(f);
    for (const auto& [path, text] : files) {
      for (auto& f : FindSecrets(secrets, path, text)) found.push_back(f);
    }
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
  }
  void ExpectNoSecrets() { ExpectNoSecrets(*worker_); }

  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Worker> worker_;  // declared last: stops before the stack goes
};

}  // namespace workerstack
