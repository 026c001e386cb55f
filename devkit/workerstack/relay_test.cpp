#include "devkit/workerstack/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace workerstack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback server that echoes what one connection sends and closes its
// side once the other has.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::jthread([this] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  unsigned port() const { return port_; }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::jthread thread_;
};

int Connect(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  const Case cases[] = {{0us, 1 << 20}, {20000us, 16}, {20000us, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay.count()) + " us, " + std::to_string(c.bytes) + " bytes");
    EchoServer echo;
    ASSERT_NE(echo.port(), 0u);
    auto relay = Relay::Start("127.0.0.1", echo.port(), c.delay);
    ASSERT_FALSE(relay.err) << relay.err.text();
    const int fd = Connect(relay.value->port());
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

}  // namespace
}  // namespace workerstack
