#include "devkit/workerstack/relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/base/format.h"

namespace workerstack {

namespace {

constexpr int kTickMs = 20;  // how often the threads look at the stop and the freeze

int ConnectTo(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Copies what is readable on `from` to `to`; false once either side closed.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  // Having nothing to read after all is no end: the connection is kept and the next poll tries
  // again.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // send may take only part of the buffer: if 10000 of 16384 bytes go out, the next turn offers
  // the remaining 6384.
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += w;
  }
  return true;
}

// Sends all of `data`; false once the other side closed.
bool SendAll(int to, const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t w = ::send(to, data + off, n - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(const std::string& host, unsigned port,
                                                  std::chrono::microseconds delay) {
  std::unique_ptr<Relay> r(new Relay());
  r->host_ = host;
  r->target_port_ = port;
  r->delay_ = delay;
  r->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listener_ < 0) return base::Errorf("relay socket: %s", std::strerror(errno));
  int on = 1;
  ::setsockopt(r->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(r->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r->listener_, 64) != 0 ||
      ::getsockname(r->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Errorf("relay listen: %s", std::strerror(errno));
  }
  r->port_ = ntohs(a.sin_port);
  Relay* self = r.get();
  r->acceptor_ = std::jthread([self](std::stop_token st) { self->AcceptLoop(st); });
  return r;
}

Relay::~Relay() {
  acceptor_.request_stop();
  // The acceptor is joined first, since it alone adds to conns_; after that no new connection
  // thread can appear.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // requests stop and joins each
  if (listener_ >= 0) ::close(listener_);
}

void Relay::Freeze() { frozen_.store(true); }
void Relay::Thaw() { frozen_.store(false); }

void Relay::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    int server = ConnectTo(host_, target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (delay_.count() > 0) {
      conns_.emplace_back([this, client, server](std::stop_token cst) { ForwardDelayed(cst, client, server); });
    } else {
      conns_.emplace_back([this, client, server](std::stop_token cst) { Forward(cst, client, server); });
    }
  }
}

void Relay::Forward(std::stop_token st, int client, int server) {
  while (!st.stop_requested()) {
    if (frozen_.load()) {
      // Nothing is read, so nothing goes through; the kernel still holds
      // (and acknowledges) what arrives, as a silent path would not, but the
      // other side hears nothing back.
      ::poll(nullptr, 0, kTickMs);
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    int n = ::poll(p, 2, kTickMs);
    if (n <= 0) continue;
    // Hang-ups and errors also go through Pump, whose recv tells whether the side has ended. An
    // end on either side closes both sockets.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(client, server)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(server, client)) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace workerstack

namespace workerstack {

// Each chunk read is stamped with the time it may leave; the thread sleeps
// until the earliest such time or until more bytes arrive, whichever comes
// first. A side that closes has its last bytes delivered on time before
// the other side is told. Freezing holds everything, the chunks already
// read included.
void Relay::ForwardDelayed(std::stop_token st, int client, int server) {
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // The kernel's default timer slack (50 us) would add to every hold.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int from[2] = {client, server};
  const int to[2] = {server, client};
  std::deque<Chunk> held[2];
  bool ended[2] = {false, false};  // the reading side closed
  bool told[2] = {false, false};   // and the writing side was told so
  bool broken = false;
  while (!broken && !st.stop_requested() && !(told[0] && told[1])) {
    const bool frozen = frozen_.load();
    Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(kTickMs);
    for (int d = 0; d < 2 && !broken && !frozen; ++d) {
      while (!held[d].empty() && held[d].front().due <= now) {
        if (!SendAll(to[d], held[d].front().bytes.data(), held[d].front().bytes.size())) {
          broken = true;
          break;
        }
        held[d].pop_front();
      }
      if (!held[d].empty() && held[d].front().due < wake) wake = held[d].front().due;
      if (ended[d] && held[d].empty() && !told[d]) {
        ::shutdown(to[d], SHUT_WR);
        told[d] = true;
      }
    }
    if (broken) break;
    pollfd p[2];
    // A side not read (closed, or everything frozen) is left out: a closed
    // socket would report itself at once on every wait.
    for (int d = 0; d < 2; ++d) p[d] = {frozen || ended[d] ? -1 : from[d], POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    timespec ts{0, 0};
    if (wait.count() > 0)
      ts = {static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(p, 2, &ts, nullptr) <= 0 || frozen) continue;
    now = Clock::now();
    for (int d = 0; d < 2; ++d) {
      if (ended[d] || !(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t got = ::recv(from[d], buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        held[d].push_back({now + delay_, std::string(buf, static_cast<size_t>(got))});
      } else if (got == 0) {
        ended[d] = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        broken = true;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace workerstack
