/*
 * Runs real listeners on loopback and talks to them over sockets, mostly through HttpGet. Each
 * listener test first asks for port 0, so runs do not collide, and reads the chosen port back from
 * the Listener. Answer is the shared handler; SplitHostPort is checked on its own with a table of
 * addresses.
 */
#include "platform/metrics/listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/metrics/listener/testing/http_get.h"

namespace metrics::listener {
namespace {

using testing::HttpGet;

// Compares the whole path, so the "?x=1" case passes only if the listener cuts the query before
// calling it.
Response Answer(std::string_view path) {
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", "m 1\n"};
  if (path == "/readyz") return {503, "text/plain; charset=utf-8", "not ready: no partition assigned\n"};
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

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

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", "9464", true}, {":9464", "", "9464", true},
      {"[::1]:9464", "::1", "9464", true},           {"localhost:0", "localhost", "0", true},
      {"127.0.0.1", "", "", false},                  {"127.0.0.1:", "", "", false},
      {"127.0.0.1:http", "", "", false},             {"127.0.0.1:70000", "", "", false},
      {"::1:9464", "", "", false},                   {"[::1]9464", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    base::Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(!err, c.ok) << err.text();
    // A rejected address may still have filled host or port, so they are compared only on success.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace metrics::listener
