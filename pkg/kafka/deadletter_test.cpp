#include "pkg/kafka/deadletter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devkit/kafka/reader.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace kafka {
namespace {

using namespace std::chrono_literals;

class DeadLetterTest : public testing::ClusterTest {
 protected:
  void SetUp() override { StartCluster({}, /*with_publisher=*/false); }

  DeadLetter Letter(std::optional<std::string> key, std::string value, std::string reason) {
    return DeadLetter{std::move(key), std::move(value), {{"roomsub.reason", reason}, {"roomsub.offset", "7"}}};
  }

  std::vector<devkit::kafka::TopicMessage> Read(const std::string& topic) {
    auto [read, err] = devkit::kafka::ReadTopic(cluster_->Bootstrap(), topic);
    EXPECT_FALSE(err) << err.text();
    return read;
  }
};

// Each letter lands once with its key (or none), its value bytes and its
// headers in order, and its acknowledgement is called once.
TEST_F(DeadLetterTest, LettersLandWithTheirKeyValueAndHeadersAndAreAcknowledgedOnce) {
  const std::string topic = NewTopic(1, "dead");
  DeadLetterProducer producer(topic, [this] { return std::vector<std::string>{cluster_->Bootstrap()}; });
  std::atomic<int> acks[3] = {0, 0, 0};
  const std::string binary("\x00\xff{\n", 4);
  ASSERT_FALSE(producer.Send(Letter("room-1", "not json", "not_json"), [&] { ++acks[0]; }));
  ASSERT_FALSE(producer.Send(Letter(std::nullopt, binary, "undecodable"), [&] { ++acks[1]; }));
  ASSERT_FALSE(producer.Send(Letter("", "{}", "no_uuid"), [&] { ++acks[2]; }));
  EXPECT_EQ(producer.Flush(10s), 0);
  for (auto& a : acks) EXPECT_EQ(a.load(), 1);

  auto read = Read(topic);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].key, std::optional<std::string>("room-1"));
  EXPECT_EQ(read[0].value, "not json");
  EXPECT_EQ(read[1].key, std::nullopt);
  EXPECT_EQ(read[1].value, binary);
  EXPECT_EQ(read[2].value, "{}");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(read[0].headers, (Headers{{"roomsub.reason", "not_json"}, {"roomsub.offset", "7"}}));
  EXPECT_EQ(read[1].headers, (Headers{{"roomsub.reason", "undecodable"}, {"roomsub.offset", "7"}}));
}

// No broker to be had: the send fails at the connection level, nothing is
// acknowledged, and the caller may try again.
TEST_F(DeadLetterTest, NoBrokerIsAConnectionFailure) {
  ProducerOptions options;
  options.connect_timeout = 500ms;
  DeadLetterProducer producer(
      "dead", [] { return std::vector<std::string>{testing::RefusingAddress()}; }, options);
  bool acked = false;
  base::Error err = producer.Send(Letter("k", "v", "permanent"), [&] { acked = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.failure_class(), base::FailureClass::kConnection);
  EXPECT_NE(err.text().find("kafka dead-letter producer create fail"), std::string::npos) << err.text();
  EXPECT_EQ(producer.Flush(0ms), 0);
  EXPECT_FALSE(acked);
}

// A broker taken down after the producer was made: the letter waits in the
// client (no delivery time-out) and is acknowledged once the broker is back,
// stored once.
TEST_F(DeadLetterTest, ALetterWaitsForItsBrokerAndIsStoredOnce) {
  const std::string topic = NewTopic(1, "dead");
  DeadLetterProducer producer(topic, [this] { return std::vector<std::string>{cluster_->Bootstrap()}; });
  std::atomic<int> acks{0};
  ASSERT_FALSE(producer.Send(Letter("k", "first", "permanent"), [&] { ++acks; }));
  ASSERT_EQ(producer.Flush(10s), 0);
  ASSERT_FALSE(cluster_->SetBrokerDown(1));
  ASSERT_FALSE(producer.Send(Letter("k", "second", "retry_limit"), [&] { ++acks; }));
  EXPECT_EQ(producer.Flush(2s), 1);  // down: not acknowledged
  EXPECT_EQ(acks.load(), 1);
  ASSERT_FALSE(cluster_->SetBrokerUp(1));
  EXPECT_EQ(producer.Flush(30s), 0);
  EXPECT_EQ(acks.load(), 2);
  auto read = Read(topic);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].value, "second");
}

TEST(DeadLetterBackoff, DoublesFromOneSecondToThirty) {
  std::vector<int64_t> got;
  for (int i = 1; i <= 7; ++i) got.push_back(DeadLetterProducer::ResendBackoff(i).count());
  EXPECT_EQ(got, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

}  // namespace
}  // namespace kafka
