/*
 * Sends back what each client writes, over TCP connections to a loopback port chosen by the
 * kernel.
 */
#include "devkit/workerstack/echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace workerstack {

EchoServer::EchoServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so bind picks a free port and getsockname reads it back. If any call
  // fails, the constructor returns without starting the acceptor thread.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::jthread([this] {
    for (int c; (c = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      conns_.emplace_back([c] {
        const int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // Assigning an empty jthread joins the acceptor, so it can no longer add to conns_ while that is
  // cleared.
  acceptor_ = {};
  conns_.clear();
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace workerstack
