/*
 * Tests Requester over real sockets against an in-process HttpServer whose Route function picks
 * the answer by path. The fixture is built anew for each test, so the server's counts of requests
 * and accepted connections start afresh and can prove connection reuse. Failures are provoked by
 * server switches, a held answer, a small body limit or a stop token, and told apart by the
 * sentinel errors.
 */
#include "platform/http/requester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "devkit/configserver/http_server.h"

namespace http {
namespace {

using configserver::HttpRequest;
using configserver::HttpResponse;
using configserver::HttpServer;
using namespace std::chrono_literals;

// A server answering by path: /ok, /304, /500, /redirect, /big, /hold.
class RequesterTest : public ::testing::Test {
 protected:
  // Start returns an error value that is false on success, hence ASSERT_FALSE; the same holds for
  // SetRefusing and `res.err` below.
  void SetUp() override { ASSERT_FALSE(server_.Start()); }

  std::string URL(const std::string& path) { return "http://" + server_.address() + path; }

  // Static and working only from its arguments, so calls on the server's side share no fixture
  // state.
  static HttpResponse Route(const HttpRequest& req, std::stop_token stop) {
    if (req.path == "/ok") return {200, {}, "hello " + req.query};
    if (req.path == "/echo") {
      return {200, {}, std::string(req.Header("Timestamp")) + "|" + std::string(req.Header("Authorization"))};
    }
    if (req.path == "/empty") return {200, {}, ""};
    if (req.path == "/304") return {304, {}, ""};
    if (req.path == "/500") return {500, {}, "server exploded"};
    if (req.path == "/redirect") return {302, {{"Location", "/ok?via=redirect"}}, "moved"};
    if (req.path == "/big") return {200, {}, std::string(3000, 'x')};
    if (req.path == "/bigerror") return {500, {}, std::string(3000, 'x')};
    if (req.path == "/hold") {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(mu);
      // The predicate is never true, so only the stop token or the 30 s limit ends the wait. That
      // is well beyond the 10 s bounds of the tests using this path.
      cv.wait_for(l, stop, 30s, [] { return false; });
      return {200, {}, "late"};
    }
    return {404, {}, "no such path"};
  }

  HttpServer server_{&RequesterTest::Route};
};

TEST_F(RequesterTest, StatusRules) {
  Requester r(Options{2s});
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/ok?a=1", 200, "hello a=1"},
      {"/empty", 200, ""},
      {"/304", 304, ""},
      {"/500", 500, ""},  // read and dropped
      {"/bigerror", 500, ""},
      {"/missing", 404, ""},
      {"/redirect", 200, "hello via=redirect"},  // followed
  };
  for (const Case& c : cases) {
    // Names the failing path in the output, as all cases share the same assertions.
    SCOPED_TRACE(c.path);
    base::Result<Response> res = r.Get(URL(c.path));
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.value.status, c.status);
    EXPECT_EQ(res.value.body, c.body);
  }
}

TEST_F(RequesterTest, ConnectionsAreKeptAliveAndReused) {
  Requester r(Options{2s});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(r.Get(URL("/ok")).err);
  ASSERT_FALSE(r.Get(URL("/500")).err);  // a dropped body keeps the connection usable
  ASSERT_FALSE(r.Get(URL("/ok")).err);
  // Five, one and one requests make 7. They run one after another, so the pool's single handle
  // serves them all over one connection.
  EXPECT_EQ(server_.requests(), 7u);
  EXPECT_EQ(server_.accepted(), 1u);
}

// Given headers are sent as given, and only with the request they were
// given to: the pooled handle that sent them sends none the next time.
TEST_F(RequesterTest, HeadersGoWithTheirRequestOnly) {
  Requester r(Options{2s});
  base::Result<Response> res =
      r.Get(URL("/echo"), {}, {{"Timestamp", "1704450000000"}, {"Authorization", "Apollo a:b="}});
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.value.body, "1704450000000|Apollo a:b=");
  res = r.Get(URL("/echo"));
  ASSERT_FALSE(res.err) << res.err.text();
  // Both halves are empty: neither header of the first request was sent again.
  EXPECT_EQ(res.value.body, "|");
  EXPECT_EQ(server_.accepted(), 1u);  // the same handle both times
}

TEST_F(RequesterTest, SafeFromSeveralThreads) {
  Requester r(Options{5s});
  std::atomic<int> ok{0};
  {
    // The inner block joins the threads before `ok` is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // Each request has its own text, such as "3-17", so an answer delivered to the wrong
          // thread would not be counted.
          std::string q = std::to_string(t) + "-" + std::to_string(i);
          base::Result<Response> res = r.Get(URL("/ok?" + q));
          if (!res.err && res.value.body == "hello " + q) ok++;
        }
      });
    }
  }
  // 8 threads times 20 requests.
  EXPECT_EQ(ok.load(), 160);
  EXPECT_LE(server_.accepted(), 8u);  // one connection per concurrent handle at most
}

TEST_F(RequesterTest, TheTimeOutCoversTheWholeExchange) {
  Requester r(Options{300ms});
  auto start = std::chrono::steady_clock::now();
  base::Result<Response> res = r.Get(URL("/hold"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Is(ErrTimeout())) << res.err.text();
  // curl checks its deadline against its own millisecond clock, so the
  // call may return a fraction of a millisecond before 300 ms by ours; the
  // hold itself lasts far longer than that.
  EXPECT_GE(took, 295ms);
  // Far below the 30 s hold, so a pass shows that the time-out ended the request and not the
  // server's late answer.
  EXPECT_LT(took, 10s);

  server_.HangNext(1, 10s, "/ok");  // no answer at all
  res = r.Get(URL("/ok"));
  EXPECT_TRUE(res.err.Is(ErrTimeout())) << res.err.text();
}

TEST_F(RequesterTest, TransportFailuresAreErrors) {
  Requester r(Options{2s});
  server_.DropNext(1);
  EXPECT_TRUE(r.Get(URL("/ok")).err);
  ASSERT_FALSE(server_.SetRefusing(true));
  base::Result<Response> res = r.Get(URL("/ok"));
  EXPECT_TRUE(res.err);
  // A refused connection must not be reported as a time-out, since callers can tell the two apart
  // by the sentinel.
  EXPECT_FALSE(res.err.Is(ErrTimeout()));
  ASSERT_FALSE(server_.SetRefusing(false));
  // The same Requester works again after the failures, so a failed transfer leaves its pooled
  // handle usable.
  EXPECT_FALSE(r.Get(URL("/ok")).err);
  // The .invalid top-level domain is reserved and never resolves, which makes this a name lookup
  // failure.
  EXPECT_TRUE(r.Get("http://no-such-host.invalid/").err);
}

TEST_F(RequesterTest, ABodyOverTheLimitIsAnError) {
  Options o{2s};
  // /big and /bigerror both send 3000 bytes, three times this limit; only the 200 answer is held
  // to it.
  o.max_body_bytes = 1000;
  Requester r(o);
  base::Result<Response> res = r.Get(URL("/big"));
  EXPECT_TRUE(res.err.Is(ErrBodyTooLarge())) << res.err.text();
  EXPECT_FALSE(r.Get(URL("/bigerror")).err);  // a dropped body is not kept, so not limited
}

TEST_F(RequesterTest, AbortEndsARequestInFlight) {
  // The time-out is long enough that it cannot be what ends the request within the 10 s checked
  // below.
  Requester r(Options{30s});
  std::stop_source abort;
  // Waits until the server has counted the request, so the stop arrives during the exchange and
  // not before it begins.
  std::jthread aborter([&] {
    while (server_.requests() == 0) std::this_thread::yield();
    abort.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<Response> res = r.Get(URL("/hold"), abort.get_token());
  EXPECT_TRUE(res.err.Is(ErrAborted())) << res.err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(RequesterTest, ProxyFromTheEnvironmentExceptForLoopback) {
  // Guards the two variables below, which the proxy's handler writes while the test body reads
  // them.
  std::mutex mu;
  int proxied = 0;
  std::string seen_target;
  HttpServer proxy([&](const HttpRequest& req, std::stop_token) {
    std::lock_guard<std::mutex> l(mu);
    proxied++;
    seen_target = req.target;
    return HttpResponse{200, {}, "via proxy"};
  });
  ASSERT_FALSE(proxy.Start());
  // Must be set before the Requester is made, as the constructor reads the environment. Removing
  // it right after shows that the stored copy is used, and keeps it from later tests.
  setenv("HTTP_PROXY", ("http://" + proxy.address()).c_str(), 1);
  // An inherited exclusion list could otherwise send the request past the proxy.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  Requester r(Options{2s});
  unsetenv("HTTP_PROXY");

  base::Result<Response> res = r.Get("http://config.example:8080/configs/a?x=1");
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.value.body, "via proxy");
  {
    std::lock_guard<std::mutex> l(mu);
    // A proxy receives the absolute URL as the request target, which shows that the request was
    // sent in proxy form.
    EXPECT_EQ(seen_target, "http://config.example:8080/configs/a?x=1");
  }

  res = r.Get(URL("/ok"));  // loopback: straight to the server
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.value.body, "hello ");
  std::lock_guard<std::mutex> l(mu);
  // Still one: the loopback request did not pass through the proxy.
  EXPECT_EQ(proxied, 1);
}

}  // namespace
}  // namespace http
