#include "pkg/kafka/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "devkit/kafka/mock_cluster.h"
#include "pkg/kafka/notifier.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"
#include "platform/base/format.h"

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
  int reads = 0;
  Notifier notifier([&] {
    ++reads;
    return std::vector<std::string>{cluster_->Bootstrap()};
  });
  EXPECT_FALSE(notifier.HasProducer());
  ::testing::internal::CaptureStderr();
  constexpr int kNotices = 24;
  for (int i = 0; i < kNotices; ++i) EXPECT_FALSE(notifier.Send(topic, "notice-" + std::to_string(i)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(notifier.HasProducer());
  EXPECT_EQ(reads, 1);

  std::vector<testing::Seen> seen = ReadAll(topic, kNotices);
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
  std::atomic<int> reads{0};
  Notifier notifier([&] {
    ++reads;
    return std::vector<std::string>{cluster_->Bootstrap()};
  });
  ::testing::internal::CaptureStderr();
  constexpr int kThreads = 8, kEach = 25;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_FALSE(notifier.Send(topic, base::Sprintf("notice-%d-%d", t, i)));
      });
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reads, 1);
  std::vector<testing::Seen> seen = ReadAll(topic, kThreads * kEach);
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
  bad.client_settings = {{"request.required.acks", "lots"}};
  const std::vector<Row> rows = {
      {"empty broker list", {}, {}, "kafak producer create fail. err: "},
      {"no broker listening", {RefusingAddress()}, {}, "kafak producer create fail. err: "},
      {"bad client setting", {"placeholder"}, bad, "kafka producer config invalidate. err: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string topic = NewTopic(1);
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
    const base::Error lost1 = notifier.Send(topic, "lost-1");
    const base::Error lost2 = notifier.Send(topic, "lost-2");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Returned as connection-level failures, with the text that was logged.
    for (const base::Error& e : {lost1, lost2}) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.failure_class(), base::FailureClass::kConnection);
      EXPECT_NE(err.find(e.text()), std::string::npos) << e.text();
    }
    std::vector<std::string> lines = LinesWith(err, row.expected);
    ASSERT_EQ(lines.size(), 2u) << err;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kStdlogPrefix)) << l;
    EXPECT_FALSE(notifier.HasProducer());

    if (!row.options.client_settings.empty()) continue;  // a bad setting stays bad
    EXPECT_EQ(reads, 2);
    brokers = {cluster_->Bootstrap()};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(notifier.Send(topic, "delivered"));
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
  const base::Error failed = notifier.Send(topic, "nobody hears this");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failed delivery fails the send: the caller tries the notice again.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.failure_class(), base::FailureClass::kConnection);
  std::vector<std::string> lines = LinesWith(err, "kafka SendMessage .... ");
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kafka SendMessage \.\.\.\. .*[Uu]nknown topic.* $)")))
      << lines[0];
  // The producer was made and is kept for the next notice.
  EXPECT_TRUE(notifier.HasProducer());
}

// A loopback port whose listener never accepts: a client's connection is
// made by the kernel, and its requests are never answered, as with a broker
// that went silent.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
  }
  ~SilentBroker() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// Senders of several threads meeting a broker that answers nothing: one of
// them creates the producer (the brokers are read once), the others wait
// for its outcome instead of each paying the probe after the other, and
// all of them fail with the creation's error.
TEST_F(ProducerTest, SendersShareOneCreationAndItsFailure) {
  SilentBroker silent;
  ASSERT_FALSE(silent.address().empty());
  std::atomic<int> reads{0};
  ProducerOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  Notifier notifier(
      [&] {
        ++reads;
        return std::vector<std::string>{silent.address()};
      },
      options);
  constexpr int kSenders = 8;
  std::vector<base::Error> errs(kSenders);
  std::atomic<int> started{0};
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        ++started;
        errs[t] = notifier.Send("notices", "to nobody");
      });
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, kSenders);
  // One creation for the senders that came while it ran; a sender that came
  // after it had failed may have made one more.
  EXPECT_GE(reads, 1);
  EXPECT_LT(reads, kSenders);
  for (const base::Error& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.failure_class(), base::FailureClass::kConnection);
    EXPECT_NE(e.text().find("kafak producer create fail. err: "), std::string::npos) << e.text();
  }
  EXPECT_EQ(LinesWith(err, "kafak producer create fail. err: ").size(), static_cast<size_t>(kSenders)) << err;
  EXPECT_FALSE(notifier.HasProducer());
}

// A stop requested while a creation waits for a silent broker (here for up
// to a minute) cuts it short, and a sender waiting for that creation too:
// both fail long before the connect timeout.
TEST_F(ProducerTest, TheStopCutsACreationInProgressShort) {
  SilentBroker silent;
  ASSERT_FALSE(silent.address().empty());
  std::stop_source stop;
  std::atomic<int> reads{0};
  ProducerOptions options;
  options.connect_timeout = std::chrono::seconds(60);
  Notifier notifier(
      [&] {
        ++reads;
        return std::vector<std::string>{silent.address()};
      },
      options, stop.get_token());
  base::Error first, second;
  std::atomic<int> done{0};
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread creator([&] {
      first = notifier.Send("notices", "a");
      ++done;
    });
    // The second sender comes once the first one's creation is under way.
    while (reads.load() == 0) std::this_thread::yield();
    std::jthread waiter([&] {
      second = notifier.Send("notices", "b");
      ++done;
    });
    EXPECT_EQ(done.load(), 0);
    stop.request_stop();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reads, 1);
  for (const base::Error& e : {first, second}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.failure_class(), base::FailureClass::kConnection);
    EXPECT_NE(e.text().find("cut short by the stop"), std::string::npos) << e.text();
  }
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A stop requested while a notice waits for its delivery report (the
// broker now answers after 30 s) ends the wait at once, with an error: the
// event stays unmarked, and the notice may still arrive.
TEST_F(ProducerTest, TheStopEndsTheWaitForADeliveryReport) {
  const std::string topic = NewTopic(1);
  std::stop_source stop;
  Notifier notifier([&] { return std::vector<std::string>{cluster_->Bootstrap()}; }, {}, stop.get_token());
  ASSERT_FALSE(notifier.Send(topic, "made the producer"));
  ASSERT_FALSE(cluster_->SetBrokerRtt(1, 30000));
  base::Error err;
  ::testing::internal::CaptureStderr();
  {
    std::jthread sender([&] { err = notifier.Send(topic, "awaited"); });
    stop.request_stop();
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(cluster_->SetBrokerRtt(1, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.failure_class(), base::FailureClass::kConnection);
  EXPECT_NE(err.text().find("cut short by the stop"), std::string::npos) << err.text();
  EXPECT_EQ(LinesWith(out, "kafka SendMessage .... ").size(), 1u) << out;
}

}  // namespace
}  // namespace kafka
