/*
 * Runs the free functions against a configuration server inside the test process and checks what
 * reaches the record, the callback and the disk. The fixture publishes one YAML namespace, starts
 * the server and moves into a scratch directory, so that "corvel.json" and a backup without a
 * folder land there. A test then supplies settings, starts the client and may publish a change or
 * take the server down. Callbacks arrive on the client's thread, so their results are collected
 * under a mutex and awaited by count. The default client belongs to the whole process, which is
 * why teardown stops it.
 */
#include "lib/corvel/corvel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devkit/configserver/config_server.h"
#include "lib/corvel/testing/test_util.h"

namespace corveltest {
namespace {

using namespace std::chrono_literals;
using configserver::ConfigServer;

// Log is shared, so copying a Server copies the pointer and not the section. The tests compare
// these pointers to tell a new section from an old one changed in place.
struct Server {
  int64_t Port = 0;
  std::shared_ptr<LogSection> Log;
};
BASE_RECORD(Server, BASE_FIELD(Port, R"(yaml:"port")"), BASE_FIELD(Log, R"(yaml:"log")"))

// The default client's entries, started from the environment or from
// "corvel.json" in a scratch working directory.
class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configserver::Options o;
    o.hold = 300ms;
    server_ = std::make_unique<ConfigServer>(o);
    // Published before the server starts, so the client's first fetch already finds it.
    server_->PublishText("worker.yaml", "port: 8080\nlog:\n  dir: /var/log\n  level: 3\n");
    ASSERT_FALSE(server_->Start());
    cwd_ = std::make_unique<ScopedCwd>(dir_.path());
  }
  void TearDown() override {
    (void)corvel::Stop();
    cwd_.reset();
  }

  using Vars = std::map<std::string, std::optional<std::string>>;
  // The cluster is left unset and therefore becomes "default", which is where the backup name
  // ".roomsub_default" gets its second half.
  static Vars EnvVars(const std::string& ip) {
    return Vars{{"corvel_appid", "roomsub"},        {"corvel_ip", ip},
                {"corvel_cluster", std::nullopt},   {"corvel_namespaces", "worker.yaml"},
                {"corvel_tagname", "yaml"},         {"corvel_onenamespacemode", "1"},
                {"corvel_secret", std::nullopt},    {"corvel_enable_local_cache", std::nullopt},
                {"corvel_backup_dir", std::nullopt}};
  }
  // Keep the result in a named variable; a discarded temporary would end before the client is
  // started.
  ScopedEnv Env(const std::string& ip) { return ScopedEnv(EnvVars(ip)); }

  // Callback results, waited on by count.
  struct Calls {
    // Guards got, which the listener thread appends to while the test thread reads it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<corvel::ChangeEvent, base::Error>> got;
    corvel::ChangeCallback fn() {
      return [this](const corvel::ChangeEvent& ev, base::Error err) {
        std::lock_guard<std::mutex> l(mu);
        got.emplace_back(ev, err);
        cv.notify_all();
      };
    }
    // Counts all results so far, not new ones, so a test waits for 1, then 2, then 3. A result
    // that came before the call counts as well. After 20 seconds without enough of them it returns
    // false.
    bool WaitFor(size_t n) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
    }
  };

  // Declared first and so destroyed last, after the working directory guard and the server.
  TempDir dir_;
  std::unique_ptr<ConfigServer> server_;
  std::unique_ptr<ScopedCwd> cwd_;
};

TEST_F(EntriesTest, AChangedNamespaceReachesTheCallbackAsAFreshRecord) {
  ScopedEnv env = Env(server_->address());
  Server rec;
  Calls calls;
  ASSERT_FALSE(corvel::StartAndUnmarshalOnChange(&rec, calls.fn()));
  EXPECT_EQ(rec.Port, 8080);
  ASSERT_TRUE(rec.Log);
  EXPECT_EQ(rec.Log->Level, 3);
  EXPECT_EQ(corvel::DefaultClient()->conf().Cluster, "default");

  // What the configuration package does: a shallow copy of the record.
  Server held = rec;
  // The new text has no port, so a port of 0 afterwards shows that nothing was carried over from
  // the old record.
  server_->PublishText("worker.yaml", "log:\n  dir: /var/log\n  level: 4\n");
  ASSERT_TRUE(calls.WaitFor(1));
  {
    // The record is written before the callback takes this mutex, so holding it here makes those
    // writes visible to the test thread.
    std::lock_guard<std::mutex> l(calls.mu);
    EXPECT_FALSE(calls.got[0].second) << calls.got[0].second.text();
    EXPECT_EQ(calls.got[0].first.Namespace, "worker.yaml");
    EXPECT_EQ(calls.got[0].first.Changes.at("content").ChangeType, corvel::ChangeType::MODIFY);
    EXPECT_EQ(rec.Port, 0);  // removed at the service
    ASSERT_TRUE(rec.Log);
    EXPECT_EQ(rec.Log->Level, 4);
    EXPECT_NE(rec.Log, held.Log);  // a new section, not the old one changed
    EXPECT_EQ(held.Log->Level, 3);
  }

  // A change that does not decode: the callback gets the error, the record stays.
  server_->PublishText("worker.yaml", "port: \"9090\"\nlog: {level: 5}\n");
  ASSERT_TRUE(calls.WaitFor(2));
  {
    std::lock_guard<std::mutex> l(calls.mu);
    // The quoted port is a string and does not fit the integer field. The level 5 in the same text
    // must not get through either, so the record still shows 4.
    EXPECT_TRUE(calls.got[1].second);
    EXPECT_EQ(rec.Log->Level, 4);
  }

  // A YAML syntax error decodes as an empty document: the record becomes empty.
  server_->PublishText("worker.yaml", "log: [level\n");
  ASSERT_TRUE(calls.WaitFor(3));
  std::lock_guard<std::mutex> l(calls.mu);
  EXPECT_FALSE(calls.got[2].second);
  EXPECT_FALSE(rec.Log);
}

// This overload has no T to build afresh and writes into rec itself, yet the outcome must match. A
// failed change leaves port 8080 and the very same Log pointer; a good one brings a new section,
// while the old one, kept alive by `old`, still reads level 3.
TEST_F(EntriesTest, TheUntypedFormBehavesTheSame) {
  ScopedEnv env = Env(server_->address());
  Server rec;
  Calls calls;
  ASSERT_FALSE(corvel::StartAndUnmarshalOnChange(base::TypeOf<Server>(), &rec, calls.fn()));
  std::shared_ptr<LogSection> old = rec.Log;
  server_->PublishText("worker.yaml", "port: \"1\"\n");
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(calls.got[0].second);
  EXPECT_EQ(rec.Port, 8080);
  EXPECT_EQ(rec.Log, old);
  server_->PublishText("worker.yaml", "port: 1\nlog: {level: 9}\n");
  ASSERT_TRUE(calls.WaitFor(2));
  std::lock_guard<std::mutex> l(calls.mu);
  EXPECT_FALSE(calls.got[1].second);
  EXPECT_EQ(rec.Port, 1);
  EXPECT_NE(rec.Log, old);
  EXPECT_EQ(old->Level, 3);
}

// The first decoding goes straight into the caller's record, unlike a later change, so a failure
// leaves it partly filled: the quoted port is refused, but level 3 has arrived.
TEST_F(EntriesTest, AFirstDecodingErrorInstallsNoListener) {
  server_->PublishText("worker.yaml", "port: \"8080\"\nlog: {level: 3}\n");
  ScopedEnv env = Env(server_->address());
  Server rec;
  Calls calls;
  base::Error err = corvel::StartAndUnmarshalOnChange(&rec, calls.fn());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("'port'"), std::string::npos) << err.text();
  ASSERT_TRUE(rec.Log);  // partly filled
  EXPECT_EQ(rec.Log->Level, 3);
}

TEST_F(EntriesTest, ServiceDownAndNoBackup) {
  configserver::HttpServer down([](const configserver::HttpRequest&, std::stop_token) {
    return configserver::HttpResponse{500, {}, ""};
  });
  ASSERT_FALSE(down.Start());
  // Refusal is switched on before the client starts, so its first fetch fails, and with the backup
  // switch unset there is nothing to fall back on.
  ASSERT_FALSE(down.SetRefusing(true));
  ScopedEnv env = Env(down.address());
  Server rec;
  Calls calls;
  EXPECT_TRUE(corvel::StartAndUnmarshalOnChange(&rec, calls.fn()));
  EXPECT_FALSE(rec.Log);
  // The service comes back: nobody polls it, since the client never started its loop.
  ASSERT_FALSE(down.SetRefusing(false));
  std::this_thread::sleep_for(2500ms);  // longer than the 2-second poll pause
  // A single poll after the service came back would have raised this count above 0.
  EXPECT_EQ(down.requests(), 0u);
}

// Clearing the app id and the address is enough to make the environment fail and send Start to
// "corvel.json", which is looked up in the scratch directory. The file names no tag, so the start
// fills in "config".
TEST_F(EntriesTest, SettingsFromTheFileWhenTheEnvironmentIsIncomplete) {
  ScopedEnv env({{"corvel_appid", std::nullopt}, {"corvel_ip", std::nullopt}});
  std::ofstream("corvel.json") << R"({"appId": "roomsub", "cluster": "default", "ip": ")" << server_->address()
                               << R"(", "namespaceNames": ["worker.yaml"], "oneNamespaceMode": true})";
  Server rec;
  ASSERT_FALSE(corvel::StartAndUnmarshal(&rec));
  EXPECT_EQ(corvel::DefaultClient()->conf().TagName, "config");
  // Under the default tag name keys match field names without regard to case.
  EXPECT_EQ(rec.Port, 8080);
  // The getter returns the namespace's text exactly as published, not the decoded record.
  EXPECT_EQ(corvel::GetNameSpaceContent("worker.yaml", ""), "port: 8080\nlog:\n  dir: /var/log\n  level: 3\n");
}

// The scratch directory holds no settings file, so both sources fail. The error returned is the
// file's, since Start drops the one about the environment.
TEST_F(EntriesTest, NeitherEnvironmentNorFile) {
  ScopedEnv env({{"corvel_appid", std::nullopt}, {"corvel_ip", std::nullopt}});
  testing::internal::CaptureStdout();
  base::Error err = corvel::Start();
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open corvel.json: no such file or directory");
  EXPECT_EQ(printed, "err: open corvel.json: no such file or directory\n");
}

// Two starts from the same settings file: the first writes the backup while the server is up, the
// second has to live on it. The second goes through Start, which reaches the file because the
// environment lacks the app id and the address.
TEST_F(EntriesTest, StartFromTheBackupWhenTheServiceIsDown) {
  auto write_conf = [&](const std::string& ip) {
    std::ofstream("corvel.json", std::ios::trunc)
        << R"({"appId": "roomsub", "cluster": "default", "ip": ")" << ip
        << R"(", "namespaceNames": ["worker.yaml"], "oneNamespaceMode": true, "tagname": "yaml",)"
        << R"( "enable_local_cache": true})";
  };
  write_conf(server_->address());
  Server first;
  ASSERT_FALSE(corvel::StartWithConfFile("corvel.json"));
  ASSERT_FALSE(corvel::DefaultClient()->Unmarshal(&first));
  // Checked before the server stops, so a backup that was never written is not mistaken for one
  // that could not be read.
  ASSERT_TRUE(std::filesystem::exists(".roomsub_default"));
  server_->Stop();

  ScopedEnv env({{"corvel_appid", std::nullopt}, {"corvel_ip", std::nullopt}});
  Server rec;
  ASSERT_FALSE(corvel::StartAndUnmarshal(&rec));
  // With the server stopped, these values can only come from the backup.
  EXPECT_EQ(rec.Port, 8080);
  ASSERT_TRUE(rec.Log);
  EXPECT_EQ(rec.Log->Dir, "/var/log");
}

// Settings from the environment keep a backup when corvel_enable_local_cache
// asks for one, in corvel_backup_dir or else the working directory.
TEST_F(EntriesTest, TheEnvironmentTurnsTheBackupOnAndNamesItsFolder) {
  TempDir state;
  // Each case looks in both folders, so a backup written to the wrong place fails just as a
  // missing one does.
  struct Case {
    const char* what;
    std::optional<std::string> cache, dir;
    std::string want_file;  // empty: no backup anywhere
  } cases[] = {
      {"unset", std::nullopt, state.path(), ""},
      {"off", "0", state.path(), ""},
      {"on, in its folder", "1", state.path(), state.File(".roomsub_default")},
      {"on, in the working directory", "1", std::nullopt, dir_.File(".roomsub_default")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Vars vars = EnvVars(server_->address());
    vars["corvel_enable_local_cache"] = tc.cache;
    vars["corvel_backup_dir"] = tc.dir;
    ScopedEnv env(vars);
    Server rec;
    ASSERT_FALSE(corvel::StartAndUnmarshal(&rec));
    EXPECT_EQ(rec.Port, 8080);
    for (const std::string& where : {state.File(".roomsub_default"), dir_.File(".roomsub_default")}) {
      // An empty want_file equals neither path, so both files must then be absent.
      EXPECT_EQ(std::filesystem::exists(where), where == tc.want_file) << where;
      // Clears the way for the next case; removing a file that does not exist is not an error.
      std::filesystem::remove(where);
    }
    (void)corvel::Stop();
  }
}

// A start from the environment while the service is down comes up from the
// backup, and follows the first change once the service is back.
TEST_F(EntriesTest, TheEnvironmentStartsFromTheBackupAndFollowsTheServiceBack) {
  TempDir state;
  Vars vars = EnvVars(server_->address());
  vars["corvel_enable_local_cache"] = "1";
  vars["corvel_backup_dir"] = state.path();
  ScopedEnv env(vars);
  {
    Server first;
    // This start serves only to write the backup into the state folder, so it has to finish before
    // the server goes down.
    ASSERT_FALSE(corvel::StartAndUnmarshal(&first));
    (void)corvel::Stop();
  }
  server_->Stop();

  Server rec;
  Calls calls;
  ASSERT_FALSE(corvel::StartAndUnmarshalOnChange(&rec, calls.fn()));
  EXPECT_EQ(rec.Port, 8080);
  ASSERT_TRUE(rec.Log);
  EXPECT_EQ(rec.Log->Dir, "/var/log");

  // The server must come back at its earlier address, because the running client still holds that
  // one in its settings.
  ASSERT_FALSE(server_->Start());
  // Port, folder and level all differ from the backup, so a record that was never updated cannot
  // pass.
  server_->PublishText("worker.yaml", "port: 9090\nlog:\n  dir: /srv/log\n  level: 2\n");
  ASSERT_TRUE(calls.WaitFor(1));
  std::lock_guard<std::mutex> l(calls.mu);
  EXPECT_FALSE(calls.got[0].second) << calls.got[0].second.text();
  EXPECT_EQ(rec.Port, 9090);
  ASSERT_TRUE(rec.Log);
  EXPECT_EQ(rec.Log->Dir, "/srv/log");
}

// corvel_secret signs every request; the stand-in refuses a wrong one.
TEST_F(EntriesTest, TheEnvironmentsAccessKeySignsTheRequests) {
  configserver::Options o;
  o.hold = 100ms;
  o.secret = "env-secret";
  ConfigServer keyed(o);
  keyed.PublishText("worker.yaml", "port: 7070\n");
  ASSERT_FALSE(keyed.Start());
  for (const char* secret : {"env-secret", "not-the-secret"}) {
    SCOPED_TRACE(secret);
    Vars vars = EnvVars(keyed.address());
    vars["corvel_secret"] = secret;
    ScopedEnv env(vars);
    Server rec;
    base::Error err = corvel::StartAndUnmarshal(&rec);
    if (std::string(secret) == "env-secret") {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(rec.Port, 7070);
      // The right key runs first, so this total covers its requests alone; the wrong key raises it
      // only in the next pass.
      EXPECT_EQ(keyed.stats().unauthorized, 0u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(corvel::FailedStatus(err), 401);
      // Error texts may end up in logs, so the key must not appear in them.
      EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
      // A refused start returns before any decoding, so the record keeps its initial port.
      EXPECT_EQ(rec.Port, 0);
    }
    (void)corvel::Stop();
  }
}

}  // namespace
}  // namespace corveltest
