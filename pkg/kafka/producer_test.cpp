/*
 * Drives a Notifier against a mock Kafka cluster started afresh for each test, and checks both
 * ends: what arrives on the topic and what is written to standard error. The tests take no result
 * from a send, so an empty capture stands for success and a logged line for failure. Where
 * creation and reuse matter, the callback that supplies the brokers counts its calls. Delivered
 * notices are read back through a consumer in a new group.
 */
#include "pkg/kafka/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <set>

#include "devkit/kafka/mock_cluster.h"
#include "pkg/kafka/notifier.h"
#include "platform/base/format.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace kafka {
namespace {

using testing::Member;
using testing::RefusingAddress;
using testing::Unique;

// The standard logger's lines in `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Date, time and a space, then anything. The trailing .* is needed because regex_match must cover
// the whole line.
const std::regex kStdlogPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

class ProducerTest : public testing::ClusterTest {
 protected:
  // Messages come from the notifier under test, so no publisher is made: publisher_ stays null and
  // Publish must not be called in these tests.
  void SetUp() override { StartCluster({}, /*with_publisher=*/false); }
  std::string NewTopic(int partitions) { return ClusterTest::NewTopic(partitions, "notices"); }
  // Everything on `topic`, read by a fresh group.
  std::vector<testing::Seen> ReadAll(const std::string& topic, size_t n) {
    // A group name not used before has no committed offset to resume from. The wait ends as soon
    // as n messages are in, or after 30 seconds with a failed expectation, and what was seen so
    // far is returned either way.
    Member m(topic, Group(Unique("reader")));
    EXPECT_TRUE(m.WaitForCount(n));
    return m.SeenSoFar();
  }
};

TEST_F(ProducerTest, TheFirstNoticeCreatesTheProducerAndLaterOnesReuseIt) {
  const std::string topic = NewTopic(4);
  // Counts how often the notifier asks for brokers; one call for 24 notices shows that the later
  // ones reused the producer.
  int reads = 0;
  Notifier notifier([&] {
    ++reads;
    return std::vector<std::string>{cluster_->Bootstrap()};
  });
  EXPECT_FALSE(notifier.HasProducer());
  ::testing::internal::CaptureStderr();
  // Enough notices to make the partition check below dependable: with 4 partitions chosen at
  // random, all 24 land on the same one with probability 4 × (1/4)^24, about 1 in 7 × 10^13.
  constexpr int kNotices = 24;
  for (int i = 0; i < kNotices; ++i) notifier.Send(topic, "notice-" + std::to_string(i));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(notifier.HasProducer());
  EXPECT_EQ(reads, 1);

  std::vector<testing::Seen> seen = ReadAll(topic, kNotices);
  // A set drops repeats, so its size reaches 24 only if every notice arrived.
  std::set<std::string> values;
  std::set<int32_t> partitions;
  for (const auto& s : seen) {
    values.insert(s.value);
    partitions.insert(s.partition);
    EXPECT_FALSE(s.has_key) << s.value;
  }
  EXPECT_EQ(values.size(), static_cast<size_t>(kNotices));
  // Without a key each notice lands on a partition of its own choosing.
  EXPECT_GT(partitions.size(), 1u);
}

// Notices sent from several threads at once (the consumer's lanes): every
// sender gets its own delivery, whichever thread served it, and each
// notice arrives once; the producer is made once.
TEST_F(ProducerTest, NoticesFromManyThreadsAreEachDeliveredOnce) {
  const std::string topic = NewTopic(2);
  // Atomic because the callback runs inside the notifier, possibly on any of the sender threads.
  std::atomic<int> reads{0};
  Notifier notifier([&] {
    ++reads;
    return std::vector<std::string>{cluster_->Bootstrap()};
  });
  ::testing::internal::CaptureStderr();
  constexpr int kThreads = 8, kEach = 25;
  {
    // The jthreads join when this block closes, so all 8 × 25 = 200 sends have returned before the
    // capture is read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) notifier.Send(topic, base::Sprintf("notice-%d-%d", t, i));
      });
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reads, 1);
  std::vector<testing::Seen> seen = ReadAll(topic, kThreads * kEach);
  // A multiset keeps repeats, so a notice delivered twice shows up as a count of 2 instead of
  // vanishing.
  std::multiset<std::string> values;
  for (const auto& s : seen) values.insert(s.value);
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(values.count(base::Sprintf("notice-%d-%d", t, i)), 1u);
  }
}

TEST_F(ProducerTest, AFailedCreationIsLoggedAndTriedAgainByTheNextNotice) {
  struct Row {
    const char* name;
    std::vector<std::string> brokers;
    ProducerOptions options;
    std::string expected;
  };
  ProducerOptions bad;
  // Client settings are applied after the service's own, so this replaces the valid acks value. It
  // is rejected before the broker list is looked at, which is why that row can name a broker that
  // does not exist.
  bad.client_settings = {{"request.required.acks", "lots"}};
  const std::vector<Row> rows = {
      {"empty broker list", {}, {}, "kafak producer create fail. err: "},
      {"no broker listening", {RefusingAddress()}, {}, "kafak producer create fail. err: "},
      {"bad client setting", {"placeholder"}, bad, "kafka producer config invalidate. err: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One partition keeps messages in order, so if a lost notice had reached the topic it would be
    // read before "delivered".
    const std::string topic = NewTopic(1);
    // A changeable copy that the callback captures by reference; the test later points it at the
    // live cluster without making a new notifier.
    std::vector<std::string> brokers = row.brokers;
    ProducerOptions options = row.options;
    int reads = 0;
    Notifier notifier(
        [&] {
          ++reads;
          return brokers;
        },
        options);
    ::testing::internal::CaptureStderr();
    notifier.Send(topic, "lost-1");
    notifier.Send(topic, "lost-2");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = LinesWith(err, row.expected);
    // Two sends give two lines because each one attempts the creation again.
    ASSERT_EQ(lines.size(), 2u) << err;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kStdlogPrefix)) << l;
    EXPECT_FALSE(notifier.HasProducer());

    if (!row.options.client_settings.empty()) continue;  // a bad setting stays bad
    EXPECT_EQ(reads, 2);
    // The same notifier must recover by itself once its callback returns a broker that answers.
    brokers = {cluster_->Bootstrap()};
    ::testing::internal::CaptureStderr();
    notifier.Send(topic, "delivered");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(notifier.HasProducer());
    std::vector<testing::Seen> seen = ReadAll(topic, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, "delivered");
  }
}

TEST_F(ProducerTest, ANoticeToATopicTheClusterDoesNotHaveWritesOneLine) {
  const std::string topic = Unique("missing");
  cluster_->RejectTopic(topic);
  Notifier notifier([&] { return std::vector<std::string>{cluster_->Bootstrap()}; });
  ::testing::internal::CaptureStderr();
  // The producer's settings give up on an unknown topic after 1 s, well before the 10 s delivery
  // limit, so this call blocks only briefly.
  notifier.Send(topic, "nobody hears this");
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = LinesWith(err, "kafka SendMessage .... ");
  ASSERT_EQ(lines.size(), 1u) << err;
  // The whole line is matched, including the space at its end; the client's wording may start with
  // either case.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kafka SendMessage \.\.\.\. .*[Uu]nknown topic.* $)")))
      << lines[0];
  // The producer was made and is kept for the next notice.
  EXPECT_TRUE(notifier.HasProducer());
}

}  // namespace
}  // namespace kafka
