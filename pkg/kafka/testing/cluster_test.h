// The base of the tests that need a Kafka test cluster of their own: the
// cluster, a publisher to it, and the verbs the consumer and producer tests
// share (a fresh topic, one published message, a group of the cluster).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace kafka::testing {

class ClusterTest : public ::testing::Test {
 protected:
  // Starts the cluster and a publisher with the given extra producer
  // settings; without a publisher when `with_publisher` is false.
  void StartCluster(const std::map<std::string, std::string>& publisher_settings = {}, bool with_publisher = true) {
    auto [c, err] = devkit::kafka::MockCluster::Start();
    ASSERT_FALSE(err) << err.text();
    cluster_ = std::move(c);
    if (!with_publisher) return;
    auto [p, perr] = devkit::kafka::Publisher::Connect(cluster_->Bootstrap(), publisher_settings);
    ASSERT_FALSE(perr) << perr.text();
    publisher_ = std::move(p);
  }

  // A topic of its own with `partitions` partitions.
  std::string NewTopic(int partitions, std::string_view prefix = "events") {
    std::string t = Unique(prefix);
    base::Error err = cluster_->CreateTopic(t, partitions);
    EXPECT_FALSE(err) << err.text();
    return t;
  }
  void Publish(const std::string& topic, const std::string& value, int32_t partition = 0) {
    base::Error err = publisher_->Publish(topic, value, partition);
    ASSERT_FALSE(err) << err.text();
  }
  SettingsSource Group(const std::string& group) { return Fixed(cluster_->Bootstrap(), group); }

  std::unique_ptr<devkit::kafka::MockCluster> cluster_;
  std::unique_ptr<devkit::kafka::Publisher> publisher_;
};

}  // namespace kafka::testing
