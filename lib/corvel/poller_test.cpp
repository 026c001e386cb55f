/*
 * Tests the notification repository and the long poller against local HTTP servers. PollerTest
 * uses a ConfigServer that tracks notification ids and holds polls that are up to date, while the
 * scripted tests use bare servers with fixed answers and recorded arrival times. Tests of a single
 * pass call preload or pumpUpdates on their own thread; tests of the loop call start and wait on a
 * condition variable or a metric. Handler and ScriptedServer are shared with other threads, so
 * their records are read under their mutexes.
 */
#include "lib/corvel/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "devkit/configserver/config_server.h"
#include "lib/corvel/testing/test_util.h"
#include "platform/base/format.h"
#include "platform/http/requester.h"
#include "platform/metrics/testing/samples.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using configserver::ConfigServer;
using configserver::HttpRequest;
using configserver::HttpResponse;
using configserver::HttpServer;

// Records the handler's calls and fails for the names listed in `fail`.
struct Handler {
  std::mutex mu;
  std::vector<std::string> calls;
  // Tests change this set directly, between passes that run on their own thread.
  std::set<std::string> fail;
  notificationHandler fn() {
    // The function holds a pointer to this Handler, so the Handler must outlive the poller that
    // calls it.
    return [this](const std::string& ns) -> base::Error {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(ns);
      if (fail.count(ns)) return base::Error::New("fetch of " + ns + " failed");
      return {};
    };
  }
  // Returns a copy, so the caller can inspect it while the loop may still be adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configserver::Options o;
    // Short, so that a poll with nothing new gets its 304 quickly.
    o.hold = 100ms;
    server_ = std::make_unique<ConfigServer>(o);
    server_->Publish("application", {{"timeout", "30"}});
    server_->PublishText("worker.yaml", "port: 1\n");
    ASSERT_FALSE(server_->Start());
  }
  std::unique_ptr<longPoller> Poller(std::vector<std::string> names, std::chrono::milliseconds timeout = 5s) {
    // The 2s interval plays no part in these tests: they run passes directly and do not start the
    // loop.
    return std::make_unique<longPoller>(corveltest::ConfFor(server_->address(), std::move(names)), 2s, handler_.fn(),
                                        timeout);
  }
  std::unique_ptr<ConfigServer> server_;
  Handler handler_;
};

TEST(NotificationRepoTest, TheNotificationsText) {
  notificatonRepo repo({"application", "", "worker.yaml"});
  // The entries come out in the map's name order, so the empty name is first, and its object has
  // no namespaceName member.
  EXPECT_EQ(repo.toString(), R"([{"notificationId":-1},{"namespaceName":"application","notificationId":-1},)"
                             R"({"namespaceName":"worker.yaml","notificationId":-1}])");
  repo.set("application", 0);  // an id of 0 is left out
  repo.set("worker.yaml", 97);
  EXPECT_EQ(repo.toString(), R"([{"notificationId":-1},{"namespaceName":"application"},)"
                             R"({"namespaceName":"worker.yaml","notificationId":97}])");
}

TEST(NotificationRepoTest, DecodingTheAnswer) {
  base::Result<std::vector<notification>> ok =
      decodeNotifications(R"([{"namespaceName":"a","notificationId":118,"messages":{"details":{"x+default+a":118}}},)"
                          R"({"NAMESPACENAME":"b","notificationId":9007199254740993},null])");
  ASSERT_FALSE(ok.err) << ok.err.text();
  ASSERT_EQ(ok.value.size(), 3u);
  EXPECT_EQ(ok.value[0].NamespaceName, "a");
  EXPECT_EQ(ok.value[0].NotificationID, 118);
  EXPECT_EQ(ok.value[1].NamespaceName, "b");
  EXPECT_EQ(ok.value[1].NotificationID, 9007199254740993);
  // The null element still takes a place in the list, as an entry with default values.
  EXPECT_EQ(ok.value[2].NamespaceName, "");
  // In turn: a cut-off array, an object instead of an array, an id given as text, a name given as
  // a number, an element that is no object, and a page that is not JSON.
  for (const char* bad : {"[", "{}", R"([{"notificationId":"5"}])", R"([{"namespaceName":5}])", "[1]", "<html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(decodeNotifications(bad).err);
  }
}

TEST_F(PollerTest, TheFirstPollSendsMinusOneAndEveryNamespaceIsHandled) {
  auto p = Poller({"application", "worker.yaml"});
  ASSERT_FALSE(p->preload());
  std::vector<std::string> calls = handler_.Calls();
  // Sorted first, so the test does not depend on the order in which the answer lists the
  // namespaces.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"application", "worker.yaml"}));
  EXPECT_EQ(p->notifications().get("application"), server_->NotificationID("application"));
  EXPECT_EQ(p->notifications().get("worker.yaml"), server_->NotificationID("worker.yaml"));
  EXPECT_EQ(server_->stats().polls_stale, 1u);

  // Up to date now: the server holds, then answers 304; nothing is handled.
  ASSERT_FALSE(p->pumpUpdates());
  // Still the two calls from preload: the 304 gives an empty body, which poll turns into an empty
  // list.
  EXPECT_EQ(handler_.Calls().size(), 2u);
  EXPECT_EQ(server_->stats().polls_expired, 1u);
}

// 304 and 404 are nothing to do; any other failing status is an error that
// carries the status and names the path, never the query.
TEST_F(PollerTest, AFailingStatusIsAnErrorAndNothingElseIs) {
  struct Case {
    int status;
    bool error;
  } cases[] = {{304, false}, {404, false}, {400, true}, {401, true}, {403, true}, {500, true}, {503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new poller for each case starts again from id -1, so the checks below show that this pass
    // moved nothing.
    auto p = Poller({"application"});
    // One injected answer per case, used up by the preload below.
    server_->http().FailNext(1, c.status, "/notifications");
    base::Error err = p->preload();
    EXPECT_TRUE(handler_.Calls().empty());
    EXPECT_EQ(p->notifications().get("application"), -1);
    if (!c.error) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(FailedStatus(err), c.status);
    // The full text is compared, so a query leaking into the message would fail here.
    EXPECT_EQ(err.text(), base::Sprintf("GET /notifications/v2 answered %d", c.status));
  }
  // The injected answers are used up: the next pass goes through.
  auto p = Poller({"application"});
  EXPECT_FALSE(p->preload());
  EXPECT_EQ(p->notifications().get("application"), server_->NotificationID("application"));
}

TEST_F(PollerTest, AHangingServerHitsTheTimeOut) {
  auto p = Poller({"application"}, 300ms);
  // The server hangs for 5s, far longer than the poller's 300ms, so the client's time-out ends the
  // request first.
  server_->http().HangNext(1, 5s, "/notifications");
  base::Error err = p->preload();
  ASSERT_TRUE(err);
  // The requester adds the connection class to the error, and the time-out must still be
  // recognisable afterwards.
  EXPECT_TRUE(err.Is(http::ErrTimeout())) << err.text();
  EXPECT_TRUE(handler_.Calls().empty());
}

TEST_F(PollerTest, OnlyNamespacesWhoseHandlerSucceededMoveForward) {
  auto p = Poller({"application", "worker.yaml"});
  handler_.fail = {"application"};
  base::Error err = p->preload();
  ASSERT_TRUE(err);
  // The handler's own error comes back from preload, although worker.yaml succeeded in the same
  // pass.
  EXPECT_EQ(err.text(), "fetch of application failed");
  EXPECT_EQ(p->notifications().get("application"), -1);
  EXPECT_EQ(p->notifications().get("worker.yaml"), server_->NotificationID("worker.yaml"));

  // The failed namespace is reported again at once by the next poll.
  handler_.fail.clear();
  // The repository still sends -1 for application, so the server sees it as behind and names it
  // again.
  ASSERT_FALSE(p->pumpUpdates());
  EXPECT_EQ(handler_.Calls().back(), "application");
  EXPECT_EQ(p->notifications().get("application"), server_->NotificationID("application"));
}

TEST_F(PollerTest, APublishDuringTheHoldAnswersAtOnce) {
  // With a 30s hold, an answer within the 20s checked below can only come from the publish. The
  // client's 40s time-out is longer than the hold, so it does not interfere either.
  server_->SetHold(30s);
  auto p = Poller({"application", "worker.yaml"}, 40s);
  ASSERT_FALSE(p->preload());
  std::jthread publisher([&] {
    // Publishing only once the poll is held makes sure the new release wakes a waiting request,
    // rather than being found when the request arrives.
    ASSERT_TRUE(server_->WaitFor([](const configserver::Stats& s) { return s.held == 1; }));
    server_->PublishText("worker.yaml", "port: 2\n");
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(p->pumpUpdates());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(handler_.Calls().back(), "worker.yaml");
  EXPECT_EQ(p->notifications().get("worker.yaml"), server_->NotificationID("worker.yaml"));
}

// A server that answers every poll with `answer` and records the queries.
struct ScriptedServer {
  std::mutex mu;
  std::condition_variable cv;  // a poll arrived
  std::vector<std::string> queries;
  // Entry i of each list belongs to poll i, because the poller sends one request at a time.
  std::vector<std::chrono::steady_clock::time_point> arrived, answered;
  std::string answer;
  std::chrono::milliseconds hold{0};
  // Declared last, so the state its callback uses is built before the server and destroyed after
  // it.
  HttpServer http{[this](const HttpRequest& req, std::stop_token stop) {
    {
      std::lock_guard<std::mutex> l(mu);
      queries.push_back(req.Params()["notifications"]);
      arrived.push_back(std::chrono::steady_clock::now());
    }
    cv.notify_all();
    if (hold.count() > 0) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(m);
      // The predicate stays false and nobody notifies this local cv, so the wait ends after the
      // hold or when the server is stopped. It uses its own mutex, leaving mu free for the test
      // meanwhile.
      cv.wait_for(l, stop, hold, [] { return false; });
    }
    std::lock_guard<std::mutex> l(mu);
    answered.push_back(std::chrono::steady_clock::now());
    // An empty answer stands for 304, so a script without one reports no change.
    return answer.empty() ? HttpResponse{304, {}, ""} : HttpResponse{200, {}, answer};
  }};
};

TEST(PollerScriptedTest, ANamespaceThatWasNotConfiguredJoinsTheRepository) {
  ScriptedServer s;
  s.answer = R"([{"namespaceName":"extra","notificationId":7}])";
  ASSERT_FALSE(s.http.Start());
  Handler h;
  longPoller p(corveltest::ConfFor(s.http.address(), {"application"}), 2s, h.fn(), 5s);
  ASSERT_FALSE(p.preload());
  // Only the namespace in the answer is handled; application was configured but not named, so it
  // keeps -1.
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"extra"});
  EXPECT_EQ(p.notifications().get("extra"), 7);
  ASSERT_FALSE(p.pumpUpdates());
  std::lock_guard<std::mutex> l(s.mu);
  // The second poll sends both entries: set added extra to the repository after its handler
  // succeeded.
  EXPECT_EQ(s.queries.back(),
            R"([{"namespaceName":"application","notificationId":-1},{"namespaceName":"extra","notificationId":7}])");
}

TEST(PollerScriptedTest, AMalformedAnswerIsAnError) {
  for (const char* body :
       {"not json", R"({"namespaceName":"a"})", R"([{"notificationId":1.5e400}])", R"([{"namespaceName":["a"]}])"}) {
    SCOPED_TRACE(body);
    ScriptedServer s;
    s.answer = body;
    ASSERT_FALSE(s.http.Start());
    Handler h;
    longPoller p(corveltest::ConfFor(s.http.address(), {"a"}), 2s, h.fn(), 5s);
    EXPECT_TRUE(p.preload());
    // Decoding finishes before the first handler call, so a bad answer causes no calls at all.
    EXPECT_TRUE(h.Calls().empty());
  }
}

TEST(PollerScriptedTest, TheLoopPausesAfterTheEndOfEachPass) {
  ScriptedServer s;
  s.hold = 200ms;  // every poll held, then 304
  ASSERT_FALSE(s.http.Start());
  Handler h;
  constexpr auto kInterval = 150ms;
  longPoller p(corveltest::ConfFor(s.http.address(), {"a"}), kInterval, h.fn(), 5s);
  auto started = std::chrono::steady_clock::now();
  p.start();
  std::unique_lock<std::mutex> l(s.mu);
  // Three arrivals give two complete gaps between passes.
  ASSERT_TRUE(s.cv.wait_for(l, 20s, [&] { return s.arrived.size() >= 3; }));
  p.stop();
  // The loop pauses before its first pass too, so even the first poll comes one interval after
  // start.
  EXPECT_GE(s.arrived[0] - started, kInterval);
  for (size_t i = 1; i < 3; ++i) {
    // The server notes the answer time just before it replies, which is earlier than the end of
    // the pass, so the gap is at least the interval.
    EXPECT_GE(s.arrived[i] - s.answered[i - 1], kInterval) << "pass " << i;
  }
}

// Each failed pass counts once under its status (or "transport" when no
// answer came, "invalid" for an answer that does not decode) and writes one
// warning line.
TEST(PollerScriptedTest, FailedPollsAreCountedByStatus) {
  struct Case {
    const char* label;
    int status;           // answered, when no body
    std::string body;     // answered with 200
    bool refuse = false;  // no answer at all
  } cases[] = {
      {"invalid", 0, "not json"}, {"500", 500, ""}, {"401", 401, ""},
      {"5xx", 507, ""},           {"4xx", 429, ""}, {"transport", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string series = base::Sprintf("roomsub_config_poll_errors_total{status=\"%s\"}", c.label);
    HttpServer s([&](const HttpRequest&, std::stop_token) {
      // For the refusing case this callback is not reached, so its status of 0 is not sent.
      return c.body.empty() ? HttpResponse{c.status, {}, ""} : HttpResponse{200, {}, c.body};
    });
    ASSERT_FALSE(s.Start());
    if (c.refuse) {
      ASSERT_FALSE(s.SetRefusing(true));
    }
    Handler h;
    // The counters live as long as the process, so the test measures the increase from here.
    const double before = metrics::testing::Now(series);
    testing::internal::CaptureStdout();
    {
      // The inner scope destroys the poller, which joins its thread, before the output and the
      // counter are read. A pass cut off by then is neither counted nor logged, so both totals
      // still match.
      longPoller p(corveltest::ConfFor(s.address(), {"a"}), 20ms, h.fn(), 5s);
      // Every label of the set is shown from the first scrape on.
      EXPECT_TRUE(metrics::testing::Value(metrics::Default().Text(), series)) << series;
      p.start();
      EXPECT_TRUE(metrics::testing::WaitFor(series, [&](double v) { return v - before >= 2; }));
      p.stop();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    const double failed = metrics::testing::Now(series) - before;
    size_t warnings = 0;
    // Counts the marks by searching on from one past the last hit: with marks at 0 and 60, the
    // searches start at 0, 1 and 61, and the last finds none.
    for (size_t at = 0; (at = printed.find("[WRN]", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(static_cast<double>(warnings), failed) << printed;
    EXPECT_NE(printed.find("configuration poll failed: "), std::string::npos) << printed;
    if (c.status != 0) {
      // The text carries the real status even when the label is a class, such as 507 under 5xx.
      EXPECT_NE(printed.find(base::Sprintf("GET /notifications/v2 answered %d; polling again in 20 ms", c.status)),
                std::string::npos)
          << printed;
    }
    EXPECT_TRUE(h.Calls().empty());
  }
}

// A stop while a poll is held does not cut that pass short: its answer is
// handled, and no further poll follows.
TEST(PollerScriptedTest, StopDuringAPollEndsTheLoopAfterThatPass) {
  ScriptedServer s;
  s.hold = 300ms;
  s.answer = R"([{"namespaceName":"a","notificationId":5}])";
  ASSERT_FALSE(s.http.Start());
  Handler h;
  constexpr auto kInterval = 50ms;
  longPoller p(corveltest::ConfFor(s.http.address(), {"a"}), kInterval, h.fn(), 5s);
  p.start();
  {
    std::unique_lock<std::mutex> l(s.mu);
    // Once a poll has arrived, the loop is inside its first pass, and the 300ms hold leaves time
    // to call stop during it.
    ASSERT_TRUE(s.cv.wait_for(l, 20s, [&] { return !s.arrived.empty(); }));
  }
  p.stop();
  // The held pass completes and its notification is handled.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The id is set on the loop's thread after the handler returns, so seeing 5 also means the call
  // is recorded.
  while (p.notifications().get("a") != 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(p.notifications().get("a"), 5);
  EXPECT_EQ(h.Calls(), std::vector<std::string>{"a"});
  // Many poll intervals pass without another poll.
  std::unique_lock<std::mutex> l(s.mu);
  // The wait lasts 500ms, ten intervals, and returns false only if no second poll arrived.
  EXPECT_FALSE(s.cv.wait_for(l, kInterval * 10, [&] { return s.arrived.size() > 1; }));
}

}  // namespace
}  // namespace corvel
