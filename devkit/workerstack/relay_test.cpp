#include "devkit/workerstack/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devkit/workerstack/echo.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"

namespace workerstack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads until `n` bytes are in or the other side closed.
std::string ReadBytes(int fd, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(DelayingRelay, EachDirectionIsHeldAndBytesArriveWholeInOrder) {
  struct Case {
    std::chrono::microseconds delay;
    size_t bytes;
  };
  const Case cases[] = {{0us, 1 << 20}, {20000us, 16}, {20000us, 1 << 20}, {20000us, 4 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay.count()) + " us, " + std::to_string(c.bytes) + " bytes");
    EchoServer echo;
    ASSERT_NE(echo.port(), 0u);
    auto relay = Relay::Start("127.0.0.1", echo.port(), c.delay);
    ASSERT_FALSE(relay.err) << relay.err.text();
    const int fd = base::ConnectLoopback(relay.value->port());
    ASSERT_GE(fd, 0);
    std::string sent(c.bytes, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const auto t0 = Clock::now();
    std::jthread writer([&] {
      for (size_t off = 0; off < sent.size();) {
        const ssize_t w = ::send(fd, sent.data() + off, std::min<size_t>(4096, sent.size() - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    });
    const std::string back = ReadBytes(fd, sent.size());
    const auto round_trip = Clock::now() - t0;
    writer.join();
    EXPECT_TRUE(back == sent) << "got " << back.size() << " of " << sent.size() << " bytes, or out of order";
    // Both directions held: a round trip takes at least twice the delay.
    EXPECT_GE(round_trip, 2 * c.delay);
    // The end of the stream goes through too: the echo server closes once it
    // has seen it, and that close comes back.
    ::shutdown(fd, SHUT_WR);
    char extra;
    EXPECT_EQ(::recv(fd, &extra, 1, 0), 0);
    ::close(fd);
  }
}

// Many connections at once share the relay's one queue: each gets back its
// own bytes only, in order, and no exchange comes back sooner than a round
// trip of the hold.
TEST(DelayingRelay, ConnectionsSideBySideKeepTheirOwnBytesAndHolds) {
  constexpr int kConns = 48;
  constexpr int kExchanges = 20;
  constexpr auto kDelay = 2000us;
  EchoServer echo;
  ASSERT_NE(echo.port(), 0u);
  auto relay = Relay::Start("127.0.0.1", echo.port(), kDelay);
  ASSERT_FALSE(relay.err) << relay.err.text();
  std::vector<std::string> failures(kConns);
  {
    std::vector<std::jthread> clients;
    for (int k = 0; k < kConns; ++k) {
      clients.emplace_back([&, k] {
        const int fd = base::ConnectLoopback(relay.value->port());
        if (fd < 0) {
          failures[k] = "no connection";
          return;
        }
        for (int x = 0; x < kExchanges && failures[k].empty(); ++x) {
          // Sizes differ by connection and exchange, so a chunk that went to
          // the wrong connection shows as a wrong length or text.
          const size_t size = static_cast<size_t>(1 + (k * 31 + x * 17) % 900);
          const std::string msg = std::string(size, static_cast<char>('A' + k % 26)) + base::Sprintf("<%d.%d>", k, x);
          const auto t0 = Clock::now();
          if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
            failures[k] = "send failed";
          } else if (ReadBytes(fd, msg.size()) != msg) {
            failures[k] = base::Sprintf("exchange %d came back other than sent", x);
          } else if (Clock::now() - t0 < 2 * kDelay) {
            failures[k] = base::Sprintf("exchange %d came back within the round trip's hold", x);
          }
        }
        ::close(fd);
      });
    }
  }
  for (int k = 0; k < kConns; ++k) EXPECT_EQ(failures[k], "") << "connection " << k;
  EXPECT_EQ(relay.value->accepted(), kConns);
}

}  // namespace
}  // namespace workerstack
