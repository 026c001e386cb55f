#include "platform/metrics/listener/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/listener/testing/http_get.h"

namespace metrics::listener {
namespace {

using testing::HttpGet;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Response Answer(std::string_view path) {
  if (path == "/healthz") return {200, "text/plain; charset=utf-8", "alive: the consumer polled 0.2 s ago\n"};
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", "m 1\n"};
  if (path == "/readyz") return {503, "text/plain; charset=utf-8", "not ready: no partition assigned\n"};
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

// A non-blocking loopback socket whose connect has been started (it completes
// in the kernel's backlog whether or not the listener accepts it).
bool StartConnect(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS;
}

int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!StartConnect(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Exchange {
  int status = 0;  // 0: no answer within the time
  std::string body;
  milliseconds took{0};
};

// Sends `request` on `fd` (connected or connecting) and reads until the
// listener closes, all within `limit`; parses the status line and the body.
Exchange SendAndRead(int fd, std::string_view request, milliseconds limit) {
  Exchange e;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::string all;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (request.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (!request.empty() && (p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) request.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN) open = false;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
    }
  }
  e.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  const size_t end = all.find("\r\n\r\n");
  if (open || all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || all.size() < 12) return e;
  e.status = std::atoi(all.substr(9, 3).c_str());
  e.body = all.substr(end + 4);
  return e;
}

// One request over a fresh connection, answered within `limit`.
Exchange Fetch(int port, std::string_view request, milliseconds limit = milliseconds(5000)) {
  int fd = ConnectNonBlocking(port);
  if (fd < 0) return {};
  Exchange e = SendAndRead(fd, request, limit);
  ::close(fd);
  return e;
}

// `n` clients that each send a request one byte a second, their sends spread
// over the second, so that every one of them holds a connection open.
class SlowClients {
 public:
  SlowClients(int port, int n) {
    for (int i = 0; i < n; ++i) {
      fds_.push_back(ConnectNonBlocking(port));
      // Connected, so the listener's backlog holds them in this order.
      pollfd p{fds_.back(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
    feeder_ = std::jthread([this](std::stop_token st) { Feed(st); });
  }
  ~SlowClients() {
    feeder_.request_stop();
    feeder_.join();
    for (int fd : fds_) ::close(fd);
  }
  // How many still hold their connection: not closed or reset by the other side.
  int StillOpen() const {
    int open = 0;
    for (int fd : fds_) {
      char b;
      ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0 && errno == EAGAIN) ++open;
    }
    return open;
  }

 private:
  void Feed(std::stop_token st) {
    static constexpr std::string_view kRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::mutex mu;
    std::condition_variable_any cv;
    const auto step = milliseconds(1000) / static_cast<int>(fds_.size());
    for (size_t byte = 0; byte < kRequest.size() && !st.stop_requested(); ++byte) {
      for (int fd : fds_) {
        (void)!::send(fd, kRequest.data() + byte, 1, MSG_NOSIGNAL);
        std::unique_lock<std::mutex> l(mu);
        if (cv.wait_for(l, st, step, [&] { return st.stop_requested(); })) return;
      }
    }
  }
  std::vector<int> fds_;
  std::jthread feeder_;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(ListenerTest, ServesTheHandlersAnswers) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(l->port(), 0);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "m 1\n"},
      {"GET", "/metrics?x=1", 200, "m 1\n"},
      {"GET", "/readyz", 503, "not ready: no partition assigned\n"},
      {"GET", "/nothing", 404, "not found\n"},
      {"HEAD", "/metrics", 200, ""},
      {"POST", "/metrics", 405, "only GET is served\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = HttpGet(l->port(), c.path, c.method);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_NE(HttpGet(l->port(), "/metrics").head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
}

TEST(ListenerTest, ATakenPortFailsToStart) {
  auto [first, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  // first is still listening here; SO_REUSEADDR does not let a second socket listen on the same
  // port.
  auto [second, err2] = Listener::Start("127.0.0.1:" + std::to_string(first->port()), Answer);
  EXPECT_TRUE(err2);
  EXPECT_NE(err2.text().find("Address already in use"), std::string::npos) << err2.text();
  // The first one still serves.
  EXPECT_EQ(HttpGet(first->port(), "/metrics").status, 200);
}

TEST(ListenerTest, StopsWhenDestroyedAndFreesThePort) {
  int port;
  {
    auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
    ASSERT_FALSE(err) << err.text();
    port = l->port();
  }
  // Status 0 means no answer came: nothing listens there once the destructor has closed the
  // socket.
  EXPECT_EQ(HttpGet(port, "/metrics").status, 0);
  auto [again, err] = Listener::Start("127.0.0.1:" + std::to_string(port), Answer);
  EXPECT_FALSE(err) << err.text();
}

// The 8 bytes sent hold no blank line, so ServeOne waits its 2000 ms and gives up. The next
// request queues in the backlog meanwhile, well within the 10 s receive time-out of HttpGet.
TEST(ListenerTest, AStalledClientDoesNotStopTheNextOne) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  // A client that connects and sends a half request, then waits.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)!::send(fd, "GET /met", 8, 0);
  // Served once the stalled one times out.
  EXPECT_EQ(HttpGet(l->port(), "/metrics").status, 200);
  ::close(fd);
}

// 64 clients that trickle their requests hold connections open; a probe is
// still answered at once, every time, and the slow ones are not dropped.
TEST(ListenerTest, HealthIsAnsweredPromptlyWhileSlowClientsHoldConnections) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  SlowClients slow(l->port(), 64);
  std::vector<milliseconds> took;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Exchange e = Fetch(l->port(), kHealthz, milliseconds(3000));
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "alive: the consumer polled 0.2 s ago\n");
    EXPECT_LT(e.took, milliseconds(100));
    took.push_back(e.took);
    // Probes paced as an orchestrator's, over two seconds of trickling.
    std::this_thread::sleep_for(milliseconds(100));
  }
  const auto prompt = std::count_if(took.begin(), took.end(), [](milliseconds t) { return t < milliseconds(100); });
  std::sort(took.begin(), took.end());
  std::printf("[ measured ] healthz_tries_under_100ms = %d of 20\n", static_cast<int>(prompt));
  std::printf("[ measured ] healthz_ms_median = %lld\n[ measured ] healthz_ms_max = %lld\n",
              static_cast<long long>(took[took.size() / 2].count()), static_cast<long long>(took.back().count()));
  EXPECT_EQ(slow.StillOpen(), 64);
}

// With the process out of descriptors a waiting connection cannot be taken;
// the listener waits without spinning, and serves it once descriptors return.
TEST(ListenerTest, OutOfDescriptorsTheListenerIdlesAndServesLater) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The client's socket is made now and connects once nothing is free.
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(waiting, 0);
  // Lower the soft limit to a little above what is open, then fill it.
  int highest = ::fcntl(waiting, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(highest, 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler{highest};
  for (int fd; (fd = ::fcntl(waiting, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  const bool connecting = StartConnect(waiting, l->port());
  const double before = CpuSeconds();
  const Exchange during = SendAndRead(waiting, kHealthz, milliseconds(1500));
  const double used = CpuSeconds() - before;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::printf("[ measured ] cpu_seconds_out_of_descriptors_1.5s = %.3f\n", used);
  ASSERT_TRUE(connecting);
  EXPECT_EQ(during.status, 0) << "answered although no descriptor was free";
  EXPECT_LT(used, 0.15);
  const Exchange after = SendAndRead(waiting, "", milliseconds(3000));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "alive: the consumer polled 0.2 s ago\n");
  ::close(waiting);
}

// Requests as clients write them: line ends of LF alone get the same answer.
TEST(ListenerTest, AnswersRequestsWithBareLineFeeds) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"CRLF", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 200, "alive: the consumer polled 0.2 s ago\n"},
      {"LF", "GET /healthz HTTP/1.1\nHost: a\n\n", 200, "alive: the consumer polled 0.2 s ago\n"},
      {"LF, HTTP/1.0, no headers", "GET /readyz HTTP/1.0\n\n", 503, "not ready: no partition assigned\n"},
      {"mixed", "GET /metrics HTTP/1.1\r\nHost: a\nAccept: */*\r\n\n", 200, "m 1\n"},
      {"escapes kept", "GET /heal%74hz HTTP/1.1\n\n", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Fetch(l->port(), c.request, milliseconds(3000));
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
  // Malformed requests are refused, and the next one is served.
  struct Bad {
    std::string name, request;
    int status;
  };
  const Bad bad[] = {
      {"no version", "GET /healthz\r\n\r\n", 400},
      {"headers too large", "GET /healthz HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"unknown version", "GET /healthz HTTP/2.0\r\n\r\n", 505},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Fetch(l->port(), b.request, milliseconds(3000)).status, b.status);
    EXPECT_EQ(Fetch(l->port(), kHealthz).status, 200);
  }
}

// The stop does not wait for clients that hold connections open.
TEST(ListenerTest, StopsPromptlyWhileClientsHoldConnections) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer);
  ASSERT_FALSE(err) << err.text();
  SlowClients slow(l->port(), 64);
  ASSERT_EQ(Fetch(l->port(), kHealthz).status, 200);
  const auto start = Clock::now();
  l.reset();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::printf("[ measured ] stop_ms = %lld\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(1000));
}

// A connection that keeps trickling its request is shut down at its deadline,
// so that its slot comes back.
TEST(ListenerTest, ATricklingConnectionIsCutAtItsDeadline) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer, {.max_connections = 8, .deadline = milliseconds(1000)});
  ASSERT_FALSE(err) << err.text();
  const auto start = Clock::now();
  SlowClients slow(l->port(), 4);
  while (slow.StillOpen() > 0 && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(slow.StillOpen(), 0);
  // Their requests would take 45 s to send; the idle time never ran out.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(5000));
}

// At the connection limit a new connection waits in the backlog and is
// served once a slot frees, rather than being refused.
TEST(ListenerTest, AtTheLimitANewConnectionWaitsForASlot) {
  auto [l, err] = Listener::Start("127.0.0.1:0", Answer, {.max_connections = 4, .deadline = milliseconds(1000)});
  ASSERT_FALSE(err) << err.text();
  SlowClients slow(l->port(), 4);
  Exchange e = Fetch(l->port(), kHealthz, milliseconds(5000));
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "alive: the consumer polled 0.2 s ago\n");
  // It waited for the first deadline.
  EXPECT_GE(e.took, milliseconds(500));
  std::printf("[ measured ] healthz_ms_at_the_limit = %lld\n", static_cast<long long>(e.took.count()));
}

TEST(ListenerTest, RefusesLimitsThatAreNotPositive) {
  const Limits bad[] = {{.max_connections = 0}, {.deadline = milliseconds(0)}, {.idle_seconds = 0}};
  for (const Limits& b : bad) {
    auto [l, err] = Listener::Start("127.0.0.1:0", Answer, b);
    EXPECT_TRUE(err);
    EXPECT_EQ(l, nullptr);
  }
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", "9464", true},
      {":9464", "", "9464", true},
      {"[::1]:9464", "::1", "9464", true},
      {"localhost:0", "localhost", "0", true},
      {"127.0.0.1", "", "", false},
      {"127.0.0.1:", "", "", false},
      {"127.0.0.1:http", "", "", false},
      {"127.0.0.1:70000", "", "", false},
      {"::1:9464", "", "", false},
      {"[::1]9464", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    base::Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(!err, c.ok) << err.text();
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace metrics::listener
