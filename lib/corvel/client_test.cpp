/*
 * Runs the configuration client against an HTTP server started inside the test. A test publishes a
 * namespace, lets the client fetch it through sync, preload or Start, and then checks the change
 * event, the cached values, the release key or the decoded record. Calls to sync make a single
 * fetch; tests that use Start depend on the background loop and wait with a generous deadline. A
 * listener must be in place before the fetch whose event it should see, because an event without a
 * queue is dropped. A bare HttpServer takes the place of ConfigServer where the exact request or a
 * malformed body matters.
 */
#include "lib/corvel/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devkit/configserver/config_server.h"
#include "lib/corvel/common.h"
#include "lib/corvel/request.h"
#include "lib/corvel/testing/test_util.h"
#include "platform/base/format.h"

namespace clienttest {

using namespace std::chrono_literals;
using configserver::ConfigServer;
using configserver::HttpRequest;
using configserver::HttpResponse;
using configserver::HttpServer;
using configserver::Stats;
using corvel::ChangeEvent;
using corvel::ChangeType;
using corvel::Client;
using corvel::ClientOptions;

using corveltest::LogSection;

// Decode target for YAML and JSON content. Log is a shared pointer, so a test can tell a replaced
// section from one written in place by comparing pointers.
struct Record {
  int64_t Port = 0;
  std::string RunMode;
  std::shared_ptr<LogSection> Log;
};
BASE_RECORD(Record, BASE_FIELD(Port, R"(yaml:"port")"), BASE_FIELD(RunMode, R"(yaml:"run_mode")"),
            BASE_FIELD(Log, R"(yaml:"log")"))

// A record for plain-key namespaces under the default tag name "config".
struct Plain {
  std::string Timeout;
  std::shared_ptr<std::map<std::string, std::string>> Application;
};
// With empty tags the fields are matched by name without regard to case: Application receives the
// key map of the namespace "application".
BASE_RECORD(Plain, BASE_FIELD(Timeout, ""), BASE_FIELD(Application, ""))

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configserver::Options o;
    // A poll without news is held for only 100 ms, so the loop makes many passes within a test.
    o.hold = 100ms;
    server_ = std::make_unique<ConfigServer>(o);
    // An error converts to true, so ASSERT_FALSE checks for success. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_FALSE(server_->Start());
  }

  // Clients made here within one test share the backup directory, so a second client can start
  // from the file a first one left behind. The short poll interval overrides the loop's default
  // pause; tests that need the default pace call corvel::NewClient themselves.
  std::shared_ptr<Client> NewClient(std::vector<std::string> namespaces, bool local_cache = false) {
    auto conf = corveltest::ConfFor(server_->address(), std::move(namespaces));
    conf->EnableLocalCache = local_cache;
    conf->OneNamespaceMode = true;
    ClientOptions opts;
    opts.poll_interval = 50ms;
    opts.poll_timeout = 5s;
    opts.backup_dir = dir_.path();
    return corvel::NewClient(conf, opts);
  }

  // Flattens an event into nested pairs, so one EXPECT_EQ compares type, old value and new value,
  // and also fails on a missing or an extra key.
  static std::map<std::string, std::pair<ChangeType, std::pair<std::string, std::string>>> Changes(
      const ChangeEvent& ev) {
    std::map<std::string, std::pair<ChangeType, std::pair<std::string, std::string>>> out;
    for (const auto& [k, c] : ev.Changes) out[k] = {c.ChangeType, {c.OldValue, c.NewValue}};
    return out;
  }

  corveltest::TempDir dir_;
  std::unique_ptr<ConfigServer> server_;
};

// Each step publishes a new state and fetches once, so the expected event is the difference from
// the state cached by the step before.
TEST_F(ClientTest, SyncComputesTheChangesOfEachFetch) {
  auto c = NewClient({"application"});
  using C = std::map<std::string, std::pair<ChangeType, std::pair<std::string, std::string>>>;

  // The empty value of "b" is deliberate: it must still be reported as ADD with two empty sides,
  // which shows that the presence of the key decides and not a comparison of values.
  server_->Publish("application", {{"a", "1"}, {"b", ""}});
  auto r = c->sync("application");
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->Namespace, "application");
  EXPECT_EQ(Changes(*r.value), (C{{"a", {ChangeType::ADD, {"", "1"}}}, {"b", {ChangeType::ADD, {"", ""}}}}));
  EXPECT_EQ(c->releaseKey("application"), server_->ReleaseKey("application"));

  // Current release key: 304, no event.
  r = c->sync("application");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.value);

  // A re-release of the same content: no event, but the new release key is kept.
  server_->Publish("application", {{"a", "1"}, {"b", ""}});
  r = c->sync("application");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(c->releaseKey("application"), server_->ReleaseKey("application"));

  // "b" goes from empty to "x" and counts as MODIFY, since the key was already cached with an
  // empty value.
  server_->Publish("application", {{"a", "2"}, {"b", "x"}});
  r = c->sync("application");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(Changes(*r.value), (C{{"a", {ChangeType::MODIFY, {"1", "2"}}}, {"b", {ChangeType::MODIFY, {"", "x"}}}}));

  // Leaving "a" out is what deletes it. The event carries its last value "2" and an empty new
  // value, and the unchanged "b" does not appear.
  server_->Publish("application", {{"b", "x"}});
  r = c->sync("application");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(Changes(*r.value), (C{{"a", {ChangeType::DELETE, {"2", ""}}}}));
  EXPECT_EQ(c->GetAllKeys("application"), std::vector<std::string>{"b"});

  // An empty release is still an answer with a body, so it removes the last key instead of being
  // taken for "no news".
  server_->Publish("application", {});
  r = c->sync("application");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(Changes(*r.value), (C{{"b", {ChangeType::DELETE, {"x", ""}}}}));

  // Unknown namespace: 404, nothing to do.
  r = c->sync("no-such-namespace");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
}

TEST_F(ClientTest, TheFirstFetchAsksWithoutAReleaseKey) {
  std::mutex mu;
  // The handler captures these by reference. They are declared before the server, so they are
  // destroyed after it.
  std::vector<std::string> targets;
  HttpServer raw([&](const HttpRequest& req, std::stop_token) {
    // The handler runs on the server's side while the test reads the list, hence the lock here and
    // again before the checks.
    std::lock_guard<std::mutex> l(mu);
    targets.push_back(req.target);
    return HttpResponse{
        200, {}, R"({"namespaceName":"worker.yaml","configurations":{"content":"x"},"releaseKey":"k1"})"};
  });
  ASSERT_FALSE(raw.Start());
  auto c = corvel::NewClient(corveltest::ConfFor(raw.address(), {"worker.yaml"}));
  ASSERT_FALSE(c->sync("worker.yaml").err);
  ASSERT_FALSE(c->sync("worker.yaml").err);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(targets.size(), 2u);
  // Nothing is cached yet, so the first release key is empty. The second request sends "k1", which
  // was taken from the first answer's body.
  EXPECT_EQ(targets[0], "/configs/roomsub/default/worker.yaml?releaseKey=&ip=" + corvel::getLocalIP());
  EXPECT_EQ(targets[1], "/configs/roomsub/default/worker.yaml?releaseKey=k1&ip=" + corvel::getLocalIP());
}

// The client asks for "Worker.YAML" and the server answers as "worker.yaml". Content, release key
// and event must all go by the answered name, and the requested spelling must hold nothing.
TEST_F(ClientTest, TheAnsweredNamespaceNameIsUsed) {
  server_->PublishText("worker.yaml", "port: 8080\n");
  auto c = NewClient({"Worker.YAML"});
  auto q = c->WatchUpdate();
  std::optional<ChangeEvent> got;
  // The receiver has to run on its own thread, because preload hands over the event and waits
  // until somebody takes it.
  std::jthread listener([&](std::stop_token st) { got = q->Receive(st); });
  ASSERT_FALSE(c->preload());
  // Joining first makes the listener's write to got visible here.
  listener.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Namespace, "worker.yaml");
  EXPECT_EQ(c->GetNameSpaceContent("worker.yaml", ""), "port: 8080\n");
  EXPECT_EQ(c->releaseKey("worker.yaml"), server_->ReleaseKey("worker.yaml"));
  EXPECT_EQ(c->releaseKey("Worker.YAML"), "");
  Record rec;
  ASSERT_FALSE(c->Unmarshal(&rec));
  EXPECT_EQ(rec.Port, 8080);
}

TEST_F(ClientTest, MalformedAnswersAreErrors) {
  // This body is well-formed JSON, so only its size can make it fail: 2 << 20 is 2097152
  // characters against the limit of 1 << 20, or 1048576 bytes, set below.
  const std::string big = R"({"namespaceName":"a","configurations":{"content":")" + std::string(2 << 20, 'x') + "\"}}";
  const std::string bodies[] = {
      "not json",
      R"({"namespaceName":"a","configurations":{"k":5}})",
      R"({"namespaceName":"a","configurations":["k"]})",
      R"({"namespaceName":7})",
      "[]",
      big,
  };
  for (const std::string& body : bodies) {
    // Cutting the text to 60 characters keeps the two-megabyte body out of a failure message.
    SCOPED_TRACE(body.substr(0, 60));
    HttpServer raw([&](const HttpRequest&, std::stop_token) { return HttpResponse{200, {}, body}; });
    ASSERT_FALSE(raw.Start());
    ClientOptions opts;
    opts.max_body_bytes = 1 << 20;
    auto c = corvel::NewClient(corveltest::ConfFor(raw.address(), {"a"}), opts);
    auto r = c->sync("a");
    EXPECT_TRUE(r.err);
    // A rejected answer must leave nothing behind, not even the part that could be read.
    EXPECT_TRUE(c->GetAllKeys("a").empty());
  }
}

TEST_F(ClientTest, AFetchThatHangsHitsItsTimeOut) {
  server_->Publish("application", {{"a", "1"}});
  auto conf = corveltest::ConfFor(server_->address(), {"application"});
  ClientOptions opts;
  opts.fetch_timeout = 300ms;
  auto c = corvel::NewClient(conf, opts);
  // The server would hang for 10 s while the client gives up after 300 ms. The 5 s bound below
  // lies between the two, so passing it proves that the time-out ended the fetch and not the end
  // of the hang.
  server_->http().HangNext(1, 10s, "/configs");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->sync("application").err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(c->sync("application").err);  // the next fetch gets through
}

TEST_F(ClientTest, EventsWaitForTheListenerAndStopEndsTheWait) {
  auto c = NewClient({"application"});
  server_->Publish("application", {{"a", "1"}});
  ASSERT_FALSE(c->handleNamespaceUpdate("application"));  // no queue yet: dropped at once

  auto q = c->WatchUpdate();
  server_->Publish("application", {{"a", "2"}});
  // handleNamespaceUpdate returns only after its event has been taken, so it runs beside the
  // Receive below; calling it on this thread would block the test.
  std::jthread fetch([&] { EXPECT_FALSE(c->handleNamespaceUpdate("application")); });
  // A default-made stop token can never be stopped, so this waits until an event arrives.
  std::optional<ChangeEvent> ev = q->Receive({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Changes.at("a").NewValue, "2");
  fetch.join();

  // Nobody takes the next event: the hand-off waits until Stop.
  server_->Publish("application", {{"a", "3"}});
  std::atomic<bool> returned{false};
  std::jthread blocked([&] {
    (void)c->handleNamespaceUpdate("application");
    returned = true;
  });
  // The deadline turns an event that never shows up into a failed assertion instead of an endless
  // spin.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!q->pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(q->pending());
  // A pending event has been offered but not taken, so the hand-off cannot have returned yet.
  EXPECT_FALSE(returned.load());
  ASSERT_FALSE(c->Stop());
  blocked.join();
  EXPECT_TRUE(returned.load());
  // The value is cached before the event is handed over, so a hand-off ended by Stop loses the
  // event but not the data.
  EXPECT_EQ(c->GetStringValueWithNameSpace("application", "a", ""), "3");  // the cache moved on regardless
}

TEST_F(ClientTest, TheLoopDeliversChangesToTheListener) {
  server_->PublishText("worker.yaml", "port: 1\n");
  auto c = NewClient({"worker.yaml"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeEvent> events;
  // The callback is not called on the test's thread, so the list is guarded by the mutex and each
  // arrival is signalled.
  c->OnConfigChange([&](const ChangeEvent& ev) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(ev);
    cv.notify_all();
  });
  ASSERT_FALSE(c->Start());
  server_->PublishText("worker.yaml", "port: 2\n");
  // The wait checks its predicate before sleeping, so events that arrived before this lock was
  // taken are not missed.
  std::unique_lock<std::mutex> l(mu);
  // The start-up fetch was delivered too, since the listener came first.
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return events.size() >= 2; }));
  EXPECT_EQ(events[0].Changes.at("content").ChangeType, ChangeType::ADD);
  EXPECT_EQ(events[1].Changes.at("content").OldValue, "port: 1\n");
  EXPECT_EQ(events[1].Changes.at("content").NewValue, "port: 2\n");
}

TEST_F(ClientTest, TheBackupIsWrittenAfterEveryFetchAndReadWhenTheServerIsDown) {
  server_->Publish("application", {{"timeout", "30"}});
  server_->PublishText("worker.yaml", "port: 8080\n");
  // The file name is a dot, the application "roomsub", an underscore and the cluster "default".
  const std::string backup = dir_.File(".roomsub_default");
  {
    auto c = NewClient({"application", "worker.yaml"}, true);
    ASSERT_FALSE(c->Start());
    struct stat st;
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    // The mask strips the file type from st_mode and leaves the permission bits: only the owner
    // may read or write the backup.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A fetch with a body rewrites the file even when nothing changed.
    std::filesystem::remove(backup);
    // Publishing the same pairs again gives a new release key, so the fetch is answered with a
    // body and not with 304, which would not show the rewrite.
    server_->Publish("application", {{"timeout", "30"}});
    ASSERT_FALSE(c->sync("application").err);
    EXPECT_TRUE(std::filesystem::exists(backup));
  }
  server_->Stop();

  // The server is stopped and this client starts with an empty cache, so the values below can only
  // come from the backup.
  auto c = NewClient({"application", "worker.yaml"}, true);
  ASSERT_FALSE(c->preload());
  EXPECT_EQ(c->GetStringValue("timeout", ""), "30");
  Record rec;
  ASSERT_FALSE(c->Unmarshal(&rec));  // two namespaces: keyed by name, so nothing matches
  EXPECT_EQ(rec.Port, 0);

  // Without the local cache the poll's error is returned.
  auto plain = NewClient({"application"}, false);
  EXPECT_TRUE(plain->preload());

  // A corrupted backup is the load's error, and nothing is loaded.
  std::string bytes;
  {
    std::ifstream in(backup, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Flipping one bit leaves the length as it was, so the damage can only be noticed from the
  // content.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(backup, std::ios::binary | std::ios::trunc) << bytes;
  auto broken = NewClient({"application"}, true);
  base::Error err = broken->preload();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("backup"), std::string::npos) << err.text();
  EXPECT_TRUE(broken->GetAllKeys("application").empty());

  // With the server down and no file to read, enabling the local cache does not help and preload
  // still fails.
  std::filesystem::remove(backup);
  EXPECT_TRUE(NewClient({"application"}, true)->preload());
}

TEST_F(ClientTest, Decoding) {
  // The suffix of the namespace name selects the parser. In "worker.json.yaml" the content "port:
  // 8082" is not valid JSON, so reading 8082 shows that the last suffix counted. A syntax error
  // yields an empty document and no error, whereas a quoted number parses well but does not fit an
  // int64_t field and is an error.
  struct Case {
    const char* what;
    std::map<std::string, std::string> yaml_namespaces;  // name -> content
    bool one_namespace;
    bool want_error;
    // Port stays at its initial 0 both when nothing matches and when decoding fails, so want_error
    // is needed to tell these apart.
    int64_t want_port;
  } cases[] = {
      {"one yaml namespace", {{"worker.yaml", "port: 8080\nlog: {level: 3}\n"}}, true, false, 8080},
      {"a syntax error decodes as empty", {{"worker.yaml", "port: [8080\n"}}, true, false, 0},
      {"a quoted number", {{"worker.yaml", "port: \"8080\"\n"}}, true, true, 0},
      {"json", {{"worker.json", R"({"port": 8081})"}}, true, false, 8081},
      {"yaml wins over json", {{"worker.json.yaml", "port: 8082\n"}}, true, false, 8082},
      {"yml is read as plain keys", {{"worker.yml", "port: 8083\n"}}, true, false, 0},
      {"two namespaces: keyed by name", {{"worker.yaml", "port: 1\n"}, {"other.yaml", "port: 2\n"}}, true, false, 0},
      {"not one-namespace mode", {{"worker.yaml", "port: 1\n"}}, false, false, 0},
      {"empty content contributes nothing", {{"worker.yaml", ""}}, true, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets its own server, so no namespace published by an earlier case is left over.
    ConfigServer server(configserver::Options{});
    std::vector<std::string> names;
    for (const auto& [ns, text] : tc.yaml_namespaces) {
      server.PublishText(ns, text);
      names.push_back(ns);
    }
    ASSERT_FALSE(server.Start());
    auto conf = corveltest::ConfFor(server.address(), names);
    conf->OneNamespaceMode = tc.one_namespace;
    auto c = corvel::NewClient(conf);
    ASSERT_FALSE(c->preload());
    Record rec;
    base::Error err = c->Unmarshal(&rec);
    EXPECT_EQ(static_cast<bool>(err), tc.want_error) << err.text();
    EXPECT_EQ(rec.Port, tc.want_port);
  }
}

TEST_F(ClientTest, PlainKeysAndTheDefaultTagName) {
  server_->Publish("application", {{"timeout", "30"}, {"empty", ""}});
  auto conf = corveltest::ConfFor(server_->address(), {"application"});
  conf->TagName = "config";
  auto c = corvel::NewClient(conf);
  ASSERT_FALSE(c->preload());
  Plain p;
  ASSERT_FALSE(c->Unmarshal(&p));
  EXPECT_EQ(p.Timeout, "");  // not one-namespace mode: the top-level keys are namespace names
  ASSERT_TRUE(p.Application);
  EXPECT_EQ(p.Application->at("timeout"), "30");

  EXPECT_EQ(c->GetStringValue("timeout", "d"), "30");
  EXPECT_EQ(c->GetStringValue("missing", "d"), "d");
  // A key that is present but empty gives the default, just like a missing key.
  EXPECT_EQ(c->GetStringValue("empty", "d"), "d");
  EXPECT_EQ(c->GetStringValueWithNameSpace("never-seen", "k", "d"), "d");
}

TEST_F(ClientTest, ReplaceUnmarshalWritesOnlyAWholeSuccess) {
  server_->PublishText("worker.yaml", "port: 1\nrun_mode: dev\nlog: {level: 3}\n");
  auto c = NewClient({"worker.yaml"});
  ASSERT_FALSE(c->preload());
  Record rec;
  ASSERT_FALSE(c->Unmarshal(&rec));
  // This second owner keeps the first section alive, so the later pointer comparisons cannot meet
  // a reused address.
  std::shared_ptr<LogSection> old_log = rec.Log;

  // The quoted port fails to decode while run_mode is valid. If fields were written as they were
  // decoded, "prod" would show up in the record.
  server_->PublishText("worker.yaml", "port: \"2\"\nrun_mode: prod\n");
  ASSERT_FALSE(c->sync("worker.yaml").err);
  EXPECT_TRUE(c->ReplaceUnmarshal(base::TypeOf<Record>(), &rec));
  EXPECT_EQ(rec.Port, 1);
  EXPECT_EQ(rec.RunMode, "dev");
  EXPECT_EQ(rec.Log, old_log);

  // The port is left out on purpose: the record is rebuilt from fresh values, so Port falls back
  // to 0 and does not keep the earlier 1.
  server_->PublishText("worker.yaml", "run_mode: prod\nlog: {level: 4}\n");
  ASSERT_FALSE(c->sync("worker.yaml").err);
  ASSERT_FALSE(c->ReplaceUnmarshal(base::TypeOf<Record>(), &rec));
  EXPECT_EQ(rec.Port, 0);  // removed at the service
  EXPECT_EQ(rec.RunMode, "prod");
  ASSERT_TRUE(rec.Log);
  EXPECT_NE(rec.Log, old_log);  // a fresh section; the old one is untouched
  EXPECT_EQ(rec.Log->Level, 4);
  EXPECT_EQ(old_log->Level, 3);
}

// ---- failing answers ---------------------------------------------------------

// A fetch answered 304 or 404 is nothing to do; any other failing status is
// an error naming the status and the path (never the query), and the cache
// stays as it was.
TEST_F(ClientTest, AFetchWithAFailingStatusIsAnError) {
  server_->Publish("application", {{"a", "1"}});
  auto c = NewClient({"application"});
  ASSERT_FALSE(c->sync("application").err);
  const std::string key = c->releaseKey("application");
  // A newer release waits at the server during the whole loop, so a cache that still says "1"
  // shows that the failing answer changed nothing.
  server_->Publish("application", {{"a", "2"}});
  struct Case {
    int status;
    bool error;
  } cases[] = {{304, false}, {404, false}, {400, true}, {401, true}, {403, true}, {500, true}, {502, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    // The fault is used up by one request, so each case arms it anew for the single fetch that
    // follows.
    server_->http().FailNext(1, tc.status, "/configs");
    auto r = c->sync("application");
    EXPECT_FALSE(r.value);
    EXPECT_EQ(c->GetStringValue("a", ""), "1");
    // Keeping the old key matters: the fetch after the loop asks with it and is therefore given
    // the new content "2".
    EXPECT_EQ(c->releaseKey("application"), key);
    if (!tc.error) {
      EXPECT_FALSE(r.err) << r.err.text();
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(corvel::FailedStatus(r.err), tc.status);
    EXPECT_EQ(r.err.text(), base::Sprintf("GET /configs/roomsub/default/application answered %d", tc.status));
  }
  auto r = c->sync("application");  // the next fetch gets through
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(c->GetStringValue("a", ""), "2");
}

// The loop at its own pace (2 s): a change whose first fetch is answered 500
// keeps its notification id, so the next pass fetches it.
TEST_F(ClientTest, AChangeWhoseFetchFailedOnceArrivesOnTheNextPass) {
  server_->PublishText("worker.yaml", "port: 1\n");
  auto conf = corveltest::ConfFor(server_->address(), {"worker.yaml"});
  auto c = corvel::NewClient(conf);  // the service's pauses and time-outs
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> contents;
  // Registered before Start, so the start-up content is the first entry and the change under test
  // the second.
  c->OnConfigChange([&](const ChangeEvent& ev) {
    std::lock_guard<std::mutex> l(mu);
    contents.push_back(ev.Changes.at("content").NewValue);
    cv.notify_all();
  });
  ASSERT_FALSE(c->Start());
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return contents.size() == 1; }));
  }
  // The loop's first poll is held; the change wakes it, and its fetch fails.
  ASSERT_TRUE(server_->WaitFor([](const configserver::Stats& s) { return s.held == 1; }, 20s));
  // The count is taken while the poll is held, so no fetch is under way. The fault and the change
  // follow in this order, so that the fetch caused by the change is the one that fails.
  const uint64_t fetches = server_->stats().fetches;
  server_->http().FailNext(1, 500, "/configs");
  const auto published = std::chrono::steady_clock::now();
  server_->PublishText("worker.yaml", "port: 2\n");
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return contents.size() == 2; }));
  // One failed pass costs a pause of 2 s before the next, so 5 s leaves room for a single retry
  // but not for several.
  EXPECT_LE(std::chrono::steady_clock::now() - published, 5s);
  EXPECT_EQ(contents[1], "port: 2\n");
  EXPECT_EQ(server_->stats().fetches, fetches + 1);  // the failed one never reached the handler
  EXPECT_EQ(c->GetNameSpaceContent("worker.yaml", ""), "port: 2\n");
}

// A service that refuses every request fails the start, naming the status
// and the application; nothing is loaded and no loop is started.
TEST_F(ClientTest, ARefusingServiceFailsTheStart) {
  server_->Publish("application", {{"a", "1"}});
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    // No path is given and the count is far above what a start needs, so every request is refused,
    // polls and fetches alike.
    server_->http().FailNext(1000, status);
    auto c = NewClient({"application"});
    base::Error err = c->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(corvel::FailedStatus(err), status);
    EXPECT_EQ(err.text(), base::Sprintf("the configuration service refused application roomsub (cluster default): "
                                        "GET /notifications/v2 answered %d",
                                        status));
    EXPECT_TRUE(c->GetAllKeys("application").empty());
    // Most of the 1000 faults are still armed and would answer the next case with the wrong
    // status.
    server_->http().ClearFaults();
  }
}

// With the backup on, a refusal at start is logged and the backup serves;
// without a backup to read, the start fails naming both.
TEST_F(ClientTest, TheBackupServesWhenTheServiceRefuses) {
  server_->Publish("application", {{"timeout", "30"}});
  ASSERT_FALSE(NewClient({"application"}, true)->preload());  // writes the backup

  server_->http().FailNext(1000, 401);
  auto c = NewClient({"application"}, true);
  // Standard output is captured around preload alone, and read back before any assertion can leave
  // the test.
  testing::internal::CaptureStdout();
  base::Error err = c->preload();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c->GetStringValue("timeout", ""), "30");
  EXPECT_NE(printed.find("[WRN]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("the configuration service refused application roomsub (cluster default): GET "
                         "/notifications/v2 answered 401; started from the backup " +
                         dir_.File(".roomsub_default")),
            std::string::npos)
      << printed;
  // A single newline means that the refusal is logged as one line and not once for each request.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;

  // The faults are still armed, so this second client meets the refusal and the missing file
  // together. The error must keep the status 401 as well as name the backup.
  std::filesystem::remove(dir_.File(".roomsub_default"));
  err = NewClient({"application"}, true)->preload();
  ASSERT_TRUE(err);
  EXPECT_EQ(corvel::FailedStatus(err), 401);
  EXPECT_NE(err.text().find("answered 401; the backup cannot serve: "), std::string::npos) << err.text();
}

// ---- access keys --------------------------------------------------------------

TEST(SignatureTest, TheKnownSignatureAndThePathAsSent) {
  EXPECT_EQ(
      corvel::signature("0123456789abcdef", "1704450000000", "/configs/club-worker/default/application?ip=10.0.0.5"),
      "BmuJ3xrIz/8CSdHWmfVHyyZ+oGs=");
  // Given the full URL and a numeric time, the helper must arrive at the signature above. This
  // holds only if scheme and host are left out and the time is signed as the decimal text sent in
  // Timestamp.
  EXPECT_EQ(
      corvel::signedHeaders("club-worker", "0123456789abcdef",
                            "http://10.0.0.1:8080/configs/club-worker/default/application?ip=10.0.0.5", 1704450000000),
      (http::HeaderList{{"Authorization", "Apollo club-worker:BmuJ3xrIz/8CSdHWmfVHyyZ+oGs="},
                        {"Timestamp", "1704450000000"}}));
  // The path is what gets signed, so it must stay exactly as sent: "%5B" is not decoded, empty
  // parameters remain, and a URL without a path gives "/".
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"http://h:1/notifications/v2?appId=a&notifications=%5B%5D", "/notifications/v2?appId=a&notifications=%5B%5D"},
      {"http://h/configs/a/b/c?releaseKey=&ip=", "/configs/a/b/c?releaseKey=&ip="},
      {"http://h:1/prefix/configs/a?x=1", "/prefix/configs/a?x=1"},
      {"http://h:1", "/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(corvel::pathWithQuery(tc.url), tc.path);
  }
}

// Against the stand-in in access-key mode: the right secret signs every
// poll and fetch (the start and a change through the loop), no secret or a
// wrong one fails the start with 401.
TEST(AccessKeyClientTest, EveryRequestIsSignedAndAWrongSecretIsRefused) {
  configserver::Options o;
  o.hold = 100ms;
  o.secret = "s3cr3t-key";
  ConfigServer server(o);
  server.PublishText("worker.yaml", "port: 1\n");
  ASSERT_FALSE(server.Start());
  struct Case {
    const char* what;
    std::string secret;
    bool ok;
  } cases[] = {{"right secret", "s3cr3t-key", true}, {"no secret", "", false}, {"wrong secret", "s3cr3t-kez", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The cases share one server and its counters only grow, so each case compares with its own
    // starting value.
    const uint64_t refused = server.stats().unauthorized;
    auto conf = corveltest::ConfFor(server.address(), {"worker.yaml"});
    conf->Secret = tc.secret;
    conf->OneNamespaceMode = true;
    ClientOptions opts;
    opts.poll_interval = 50ms;
    auto c = corvel::NewClient(conf, opts);
    auto q = c->WatchUpdate();
    std::optional<ChangeEvent> first;
    // The receiver must be waiting before Start, which hands over the event of the first fetch and
    // would otherwise block.
    std::jthread take([&](std::stop_token st) { first = q->Receive(st); });
    base::Error err = c->Start();
    if (!tc.ok) {
      // A refused start produces no event, so the receiver has to be told to stop waiting.
      take.request_stop();
      ASSERT_TRUE(err);
      EXPECT_EQ(corvel::FailedStatus(err), 401);
      EXPECT_NE(err.text().find("refused application roomsub"), std::string::npos) << err.text();
      // Exactly one more refusal: the start gives up at the first 401 and does not go on to the
      // fetches.
      EXPECT_EQ(server.stats().unauthorized, refused + 1);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    take.join();
    ASSERT_TRUE(first);
    // Taken before the change is published, so the fetch that the change causes is counted as new.
    const Stats before = server.stats();
    server.PublishText("worker.yaml", "port: 2\n");
    std::optional<ChangeEvent> change = q->Receive(std::stop_token{});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->Changes.at("content").NewValue, "port: 2\n");
    ASSERT_TRUE(server.WaitFor([&](const Stats& s) { return s.polls > before.polls + 1; }));
    EXPECT_GT(server.stats().fetches, before.fetches);
    // The refusal count has not moved since the case began, so the start, the later polls and the
    // fetch were all accepted.
    EXPECT_EQ(server.stats().unauthorized, refused);
    Record rec;
    ASSERT_FALSE(c->Unmarshal(&rec));
    EXPECT_EQ(rec.Port, 2);
  }
}

}  // namespace clienttest
