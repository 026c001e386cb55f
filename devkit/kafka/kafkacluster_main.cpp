// kafkacluster: a local Kafka test cluster on librdkafka's mock brokers.
//
//   kafkacluster [--brokers N] [TOPIC:PARTITIONS ...]
//
// Prints the bootstrap address ("127.0.0.1:port,...") as the first line of
// standard output, creates the named topics and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/kafka/mock_cluster.h"
#include "platform/base/format.h"

namespace {

int Usage() {
  std::fputs("usage: kafkacluster [--brokers N] [TOPIC:PARTITIONS ...]\n", stderr);
  return 2;
}

bool ParseCount(std::string_view s, int* out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--brokers" || a == "-brokers") {
      if (i + 1 >= argc || !ParseCount(argv[i + 1], &brokers)) return Usage();
      ++i;
      continue;
    }
    size_t colon = a.rfind(':');
    int partitions = 0;
    if (colon == std::string_view::npos || colon == 0 || !ParseCount(a.substr(colon + 1), &partitions)) {
      std::fprintf(stderr, "kafkacluster: bad topic %s, want TOPIC:PARTITIONS\n", argv[i]);
      return Usage();
    }
    topics.emplace_back(std::string(a.substr(0, colon)), partitions);
  }

  // Block the stop signals before any client thread starts, so that they
  // are taken by sigwait below and by no other thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [cluster, err] = devkit::kafka::MockCluster::Start(brokers);
  if (err) {
    std::fprintf(stderr, "kafkacluster: %s\n", err.text().c_str());
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (base::Error e = cluster->CreateTopic(name, partitions)) {
      std::fprintf(stderr, "kafkacluster: %s\n", e.text().c_str());
      return 1;
    }
    std::fprintf(stderr, "kafkacluster: topic %s with %d partitions\n", name.c_str(), partitions);
  }
  base::WriteStdout(cluster->Bootstrap() + "\n");

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "kafkacluster: signal %d, stopping\n", sig);
  return 0;
}
