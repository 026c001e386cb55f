/*
 * Checks ReadTopic against a mock cluster filled through Publisher. The fixture starts a new
 * cluster and connects a publisher for each test; the tests then create their topics, publish to
 * chosen partitions and compare what is read back. They cover order and completeness, an empty
 * topic, and errors.
 */
#include "devkit/kafka/reader.h"

#include <gtest/gtest.h>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"

namespace devkit::kafka {
namespace {

using std::chrono::milliseconds;

class ReadTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cluster, err] = MockCluster::Start();
    ASSERT_FALSE(err) << err.text();
    cluster_ = std::move(cluster);
    auto [publisher, perr] = Publisher::Connect(cluster_->Bootstrap());
    ASSERT_FALSE(perr) << perr.text();
    publisher_ = std::move(publisher);
  }
  // Publisher::Publish waits for delivery, so offsets within a partition follow the order of the
  // calls.
  void Publish(const std::string& topic, int32_t partition, const std::string& value) {
    ASSERT_FALSE(publisher_->Publish(topic, value, partition));
  }

  // Declared before publisher_ so that it is destroyed after it: the publisher's destructor still
  // flushes to the brokers.
  std::unique_ptr<MockCluster> cluster_;
  std::unique_ptr<Publisher> publisher_;
};

TEST_F(ReadTopicTest, ReadsEveryPartitionToItsEndInOffsetOrder) {
  ASSERT_FALSE(cluster_->CreateTopic("notices", 3));
  // Partition 1 stays empty; partition 2 is written before partition 0.
  Publish("notices", 2, "c0");
  Publish("notices", 0, "a0");
  Publish("notices", 2, "c1");
  // An empty value is still a message and takes offset 1, which moves the next one to offset 2.
  Publish("notices", 0, "");
  Publish("notices", 0, "{\"content\":\"\xe7\xab\x9e\"}");
  auto [got, err] = ReadTopic(cluster_->Bootstrap(), "notices");
  ASSERT_FALSE(err) << err.text();
  struct Want {
    int32_t partition;
    int64_t offset;
    std::string value;
  };
  // Partition 0 comes first although partition 2 was written first, and partition 1 contributes
  // nothing.
  const std::vector<Want> want = {
      {0, 0, "a0"}, {0, 1, ""}, {0, 2, "{\"content\":\"\xe7\xab\x9e\"}"}, {2, 0, "c0"}, {2, 1, "c1"}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].partition, want[i].partition);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  // Reading commits nothing: a second read finds the same messages.
  auto again = ReadTopic(cluster_->Bootstrap(), "notices");
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(again.value.size(), want.size());
}

TEST_F(ReadTopicTest, AnEmptyTopicReadsAsNothingWithoutWaitingOut) {
  ASSERT_FALSE(cluster_->CreateTopic("quiet", 2));
  // A long bound, so that a read waiting for messages that never come
  // would fail the test by the error, not pass by luck.
  auto [got, err] = ReadTopic(cluster_->Bootstrap(), "quiet", std::chrono::seconds(60));
  ASSERT_FALSE(err) << err.text();
  // Both partitions have equal low and high watermarks, so ReadTopic never enters its polling
  // loop.
  EXPECT_TRUE(got.empty());
}

TEST_F(ReadTopicTest, FailuresAreErrorsNamingTheTopic) {
  ASSERT_FALSE(cluster_->CreateTopic("there", 1));
  Publish("there", 0, "x");
  cluster_->RejectTopic("gone");
  struct Case {
    const char* name;
    std::string bootstrap;
    std::string topic;
  };
  // The second case names a topic that exists and holds a message on the mock cluster, so its
  // failure must come from the address.
  const Case cases[] = {
      {"unknown topic", cluster_->Bootstrap(), "gone"},
      {"no broker answers", "127.0.0.1:1", "there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shorter timeout bounds how long the case without a broker can take.
    auto [got, err] = ReadTopic(c.bootstrap, c.topic, milliseconds(3000));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.topic), std::string::npos) << err.text();
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace devkit::kafka
