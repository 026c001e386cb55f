// A loopback TCP server that echoes what each connection sends, with
// TCP_NODELAY, and closes its side of one once the other has: the far end
// of the relay in its tests and in the benchmark's measure of the relay.
#pragma once

#include <thread>
#include <vector>

namespace workerstack {

class EchoServer {
 public:
  // Listens on a free loopback port; port() is 0 when that failed.
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  unsigned port() const { return port_; }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::vector<std::jthread> conns_;  // the acceptor's, joined after it
  std::jthread acceptor_;
};

}  // namespace workerstack
