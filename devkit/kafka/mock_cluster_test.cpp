#include "devkit/kafka/mock_cluster.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/testing/free_port.h"

namespace devkit::kafka {
namespace {

uint16_t PortOf(const sockaddr_in& a) { return ntohs(a.sin_port); }

// The broker's end of the connection from local port `client_port`: a
// socket of this process whose peer is that port; -1 while there is none.
int BrokerSideOf(uint16_t client_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && PortOf(peer) == client_port) found = fd;
  }
  closedir(dir);
  return found;
}

// A broker that keeps Nagle's algorithm on holds a response back while an
// earlier one waits for the client's delayed acknowledgement (40 ms).
TEST(MockCluster, BrokersAnswerWithoutNaglesDelay) {
  auto [cluster, err] = MockCluster::Start();
  ASSERT_FALSE(err) << err.text();
  const std::string& bootstrap = cluster->Bootstrap();
  const auto colon = bootstrap.rfind(':');
  ASSERT_NE(colon, std::string::npos) << bootstrap;

  const int client = base::ConnectLoopback(static_cast<unsigned>(std::atoi(bootstrap.c_str() + colon + 1)));
  ASSERT_GE(client, 0) << bootstrap;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);

  // The brokers accept on a thread of their own.
  int side = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((side = BrokerSideOf(PortOf(local))) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(side, 0) << "the broker did not accept the connection";
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(getsockopt(side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  close(client);
}

}  // namespace
}  // namespace devkit::kafka
