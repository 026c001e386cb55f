// A Kafka test cluster inside the process: librdkafka's mock brokers,
// listening on loopback ports, speaking the Kafka protocol to any client
// (consumer groups with offset commits, producers, metadata). Tests and the
// kafkacluster program create topics with a chosen number of partitions and
// point their clients at Bootstrap().
//
// What the mock brokers do not do like real ones: each partition keeps only
// about 5 MiB (and a bounded number of batches) and drops older batches, so a
// long run must be consumed while it is fed or spread over more partitions;
// a consumer that has caught up waits up to its fetch.wait.max.ms for new
// data, so a test or benchmark that feeds and consumes at once sets it low.
// Like real brokers (and unlike the library's own mock), they answer without
// Nagle's delay: every connection the process accepts gets TCP_NODELAY.
//
// Thread safety: all methods may be called from any thread. The cluster
// stops (closing its listeners) when the object is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace devkit::kafka {

class MockCluster {
 public:
  // Starts `brokers` mock brokers (ids 1..brokers) on loopback ports.
  static base::Result<std::unique_ptr<MockCluster>> Start(int brokers = 1);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:port[,127.0.0.1:port...]", the bootstrap list for clients.
  const std::string& Bootstrap() const { return bootstrap_; }

  // Creates `topic` with `partitions` partitions (replication factor 1).
  base::Error CreateTopic(const std::string& topic, int partitions);

  // Makes every request about `topic` fail with "unknown topic or
  // partition", as a cluster that neither has nor creates the topic answers.
  void RejectTopic(const std::string& topic);

  // Takes broker `id` down (its connections are closed and new ones are
  // refused) or brings it back.
  base::Error SetBrokerDown(int id);
  base::Error SetBrokerUp(int id);
  // Delays every answer of broker `id` by `rtt_ms` milliseconds (0: none).
  base::Error SetBrokerRtt(int id, int rtt_ms);
  // Makes broker `id` the leader of `partition` of `topic`.
  base::Error SetPartitionLeader(const std::string& topic, int32_t partition, int id);
  // Makes broker `id` the coordinator of consumer group `group`.
  base::Error SetGroupCoordinator(const std::string& group, int id);

 private:
  MockCluster() = default;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::string bootstrap_;
};

}  // namespace devkit::kafka
