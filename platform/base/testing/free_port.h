// Loopback TCP helpers for tests and benchmarks: a port that was free a
// moment ago and has no listener now (for servers the tests start, and for
// addresses that must refuse connections), and a client connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace base {

inline Result<unsigned> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("bind: %s", std::strerror(e));
  }
  ::close(fd);
  return static_cast<unsigned>(ntohs(a.sin_port));
}

// "127.0.0.1:<port>" with a port from FreeLoopbackPort (port 1 when none
// could be had, which refuses connections as well).
inline std::string RefusingLoopbackAddress() {
  Result<unsigned> port = FreeLoopbackPort();
  return "127.0.0.1:" + std::to_string(port.err ? 1u : port.value);
}

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
inline int ConnectLoopback(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

}  // namespace base
