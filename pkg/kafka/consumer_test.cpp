#include "pkg/kafka/consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "lib/logs/logs.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace kafka {
namespace {

using namespace std::chrono_literals;
using testing::Fixed;
using testing::Member;
using testing::RefusingAddress;
using testing::Seen;
using testing::StdoutCapture;
using testing::Unique;

class ConsumerTest : public testing::ClusterTest {
 protected:
  void SetUp() override { StartCluster(); }

  static std::vector<std::string> Values(const std::vector<Seen>& seen) {
    std::vector<std::string> v;
    for (const auto& s : seen) v.push_back(s.value);
    return v;
  }
};

TEST_F(ConsumerTest, NewGroupStartsAtTheOldestMessageOfEveryPartition) {
  const std::string topic = NewTopic(2);
  Publish(topic, "a0", 0);
  Publish(topic, "a1", 0);
  Publish(topic, "b0", 1);
  Member m(topic, Group(Unique("fresh")));
  ASSERT_TRUE(m.WaitForCount(3));
  std::vector<Seen> seen = m.SeenSoFar();
  std::vector<std::string> p0;
  for (const auto& s : seen) {
    if (s.partition == 0) p0.push_back(s.value);
  }
  EXPECT_EQ(p0, (std::vector<std::string>{"a0", "a1"}));
  std::vector<std::string> all = Values(seen);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a0", "a1", "b0"}));
}

// Each row: two messages, "a" then "b", handled by a first member with the
// row's verdicts; the member stops, a sentinel "z" is published, and a second
// member of the same group shows where the committed position was.
TEST_F(ConsumerTest, VerdictsDecideWhatARestartedMemberReceives) {
  struct Row {
    const char* name;
    Verdict a, b;
    const char* first_after_restart;
    const char* error_text;  // expected in a "handle error" line, or null
    bool b_throws = false;   // the function throws instead of answering for "b"
  };
  const base::Error boom_c = base::Error::New("boom-commit");
  const base::Error boom_n = base::Error::New("boom-nocommit");
  const std::vector<Row> rows = {
      {"commit, no error", {true}, {true}, "z", nullptr},
      {"no commit, no error", {true}, {false}, "b", nullptr},
      {"commit with error", {true}, {true, boom_c}, "z", "boom-commit"},
      {"no commit with error", {true}, {false, boom_n}, "b", "boom-nocommit"},
      {"unmarked, then a later message marked", {false}, {true}, "z", nullptr},
      {"the function throws", {true}, {}, "b", "per-event function threw: db gone", true},
  };
  StdoutCapture out;
  struct Run {
    std::string topic, group;
    std::unique_ptr<Member> member;
  };
  std::vector<Run> runs;
  for (const Row& row : rows) {
    Run r{NewTopic(1), Unique("verdict"), nullptr};
    Publish(r.topic, "a");
    Publish(r.topic, "b");
    r.member = std::make_unique<Member>(r.topic, Group(r.group), [&row](const Message& m) {
      if (m.Value() == "a") return row.a;
      if (row.b_throws) throw std::runtime_error("db gone");
      return row.b;
    });
    runs.push_back(std::move(r));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(runs[i].member->WaitForCount(2));
    runs[i].member->Stop();
    Publish(runs[i].topic, "z");
    runs[i].member = std::make_unique<Member>(runs[i].topic, Group(runs[i].group));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(runs[i].member->WaitForCount(1));
    EXPECT_EQ(runs[i].member->SeenSoFar().front().value, rows[i].first_after_restart);
    runs[i].member->Stop();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error_text == nullptr) continue;
    std::vector<std::string> lines = out.Lines(std::string("] handle error: ") + row.error_text);
    ASSERT_EQ(lines.size(), 1u);
    // Tagged with the consumer handle, at error level.
    EXPECT_NE(lines[0].find("[ERR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": [rdkafka#consumer-"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(out.Lines("handle error").size(), 3u);
}

TEST_F(ConsumerTest, TwoMembersOfOneGroupShareThePartitions) {
  const std::string topic = NewTopic(4);
  const std::string group = Unique("pair");
  const std::string assigned = "[" + group + "] kafka consumer rebalance: {assigned";
  StdoutCapture out;
  Member a(topic, Group(group));
  ASSERT_TRUE(out.WaitForLines(assigned, 1, 30s));
  Member b(topic, Group(group));
  // The first member gives its partitions back and takes its new share; the
  // second one takes the rest.
  ASSERT_TRUE(out.WaitForLines(assigned, 3, 60s)) << out.Text();
  EXPECT_GE(out.Lines("[" + group + "] kafka consumer rebalance: {revoked").size(), 1u);
  for (const std::string& line : out.Lines("kafka consumer rebalance: ")) {
    EXPECT_NE(line.find("[INF]"), std::string::npos) << line;
  }
  for (int32_t p = 0; p < 4; ++p) Publish(topic, "m" + std::to_string(p), p);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (a.SeenSoFar().size() + b.SeenSoFar().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    a.WaitForCount(a.SeenSoFar().size() + 1, 20ms);
  }
  std::set<int32_t> pa, pb;
  for (const auto& s : a.SeenSoFar()) pa.insert(s.partition);
  for (const auto& s : b.SeenSoFar()) pb.insert(s.partition);
  EXPECT_EQ(pa.size(), 2u);
  EXPECT_EQ(pb.size(), 2u);
  for (int32_t p : pa) EXPECT_FALSE(pb.count(p)) << "partition " << p << " went to both members";
}

TEST_F(ConsumerTest, StopWhileAnEventIsInHandFinishesAndMarksItFirst) {
  const std::string topic = NewTopic(1);
  const std::string group = Unique("stop");
  Publish(topic, "slow");
  StdoutCapture out;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto m = std::make_unique<Member>(topic, Group(group), [&](const Message&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    logs::Infof("handler finished");
    return Verdict(true);
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  m->RequestStop();
  const std::string stop_line = "[" + group + "] stop kafka consumer...";
  EXPECT_FALSE(out.WaitForLines(stop_line, 1, 200ms)) << "stopped with the event still in hand";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(m->WaitClosed());
  m.reset();
  const std::string text = out.Text();
  const size_t finished = text.find("handler finished");
  ASSERT_NE(finished, std::string::npos);
  ASSERT_NE(text.find(stop_line), std::string::npos);
  EXPECT_LT(finished, text.find(stop_line));
  EXPECT_TRUE(out.Lines("stop kafka consumer error").empty());

  // The close committed the mark: the group goes on after "slow".
  Publish(topic, "next");
  Member again(topic, Group(group));
  ASSERT_TRUE(again.WaitForCount(1));
  EXPECT_EQ(again.SeenSoFar().front().value, "next");
}

TEST_F(ConsumerTest, StopWakesAnIdleLoopAtOnce) {
  const std::string topic = NewTopic(1);
  const std::string group = Unique("idle");
  StdoutCapture out;
  Member m(topic, Group(group));
  ASSERT_TRUE(out.WaitForLines("[" + group + "] kafka consumer rebalance: {assigned", 1, 30s));
  const auto t0 = std::chrono::steady_clock::now();
  m.RequestStop();
  ASSERT_TRUE(out.WaitForLines("[" + group + "] stop kafka consumer...", 1, 5s));
  // The loop's idle wait is a second long; a stop must not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

// Settings that cannot work (no broker configured, a bad client setting):
// one line, and the loop returns without waiting for a stop.
TEST_F(ConsumerTest, ACreationFailureOfTheSettingsIsLoggedOnceAndReturnsWithoutAStop) {
  struct Row {
    const char* name;
    std::vector<std::string> brokers;
    std::map<std::string, std::string> client_settings;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"empty broker list", {}, {}, "create kafka consumer error: "},
      {"bad client setting",
       {cluster_->Bootstrap()},
       {{"session.timeout.ms", "soon"}},
       "kafka consumer config invalidate. config: map["},
      // The settings' text form shows a secret masked.
      {"bad client setting beside a secret",
       {cluster_->Bootstrap()},
       {{"sasl.password", "hunter2-" + Unique("pw")}, {"session.timeout.ms", "soon"}},
       "sasl.password:****** "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StdoutCapture out;
    ConsumerOptions options;
    options.client_settings = row.client_settings;
    bool closed = false;
    options.on_closed = [&] { closed = true; };
    std::stop_source never;
    StartKafkaConsumer(
        never.get_token(), [](const Message&) { return Verdict(true); }, NewTopic(1),
        [&] {
          return Settings{row.brokers, "g-fail"};
        },
        options);
    EXPECT_TRUE(closed);
    std::vector<std::string> errors = out.Lines("[ERR]");
    ASSERT_EQ(errors.size(), 1u) << out.Text();
    EXPECT_NE(errors[0].find(row.expected), std::string::npos) << errors[0];
    EXPECT_EQ(out.Text().find("hunter2-"), std::string::npos) << out.Text();
    EXPECT_TRUE(out.Lines("stop kafka consumer").empty());
  }
}

TEST_F(ConsumerTest, EveryLineShowsTheGroupIdReadAtTheStart) {
  const std::string topic = NewTopic(1);
  const std::string first = Unique("before");
  const std::string later = Unique("after");
  std::atomic<bool> changed{false};
  SettingsSource settings = [&] { return Settings{{cluster_->Bootstrap()}, changed ? later : first}; };
  Publish(topic, "one");
  StdoutCapture out;
  Member m(topic, settings, [&](const Message& msg) {
    if (msg.Value() == "one") changed = true;
    return Verdict(true);
  });
  ASSERT_TRUE(m.WaitForCount(1));
  // A second member in the same group forces a rebalance while the
  // configured group id has changed.
  Member other(topic, Fixed(cluster_->Bootstrap(), first));
  ASSERT_TRUE(out.WaitForLines("kafka consumer rebalance: {assigned", 3, 60s)) << out.Text();
  m.Stop();
  other.Stop();
  EXPECT_EQ(out.Lines("[" + first + "] stop kafka consumer...").size(), 2u);
  EXPECT_TRUE(out.Lines(later).empty()) << out.Text();
}

// A fake clock for the retry back-off, stepped by the test.
struct FakeClock {
  std::atomic<int64_t> ms{0};
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
};

TEST_F(ConsumerTest, RetryAfterHandsTheSameMessageOverAgainAfterTheBackOff) {
  const std::string topic = NewTopic(2);
  const std::string group = Unique("retry");
  Publish(topic, "x0", 0);
  Publish(topic, "x1", 0);
  Publish(topic, "y0", 1);
  FakeClock clock;
  ConsumerOptions options = testing::QuickOptions();
  options.clock = [&clock] { return clock.Now(); };
  std::atomic<int> x0_calls{0};
  StdoutCapture out;
  auto m = std::make_unique<Member>(
      topic, Group(group),
      [&](const Message& msg) {
        if (msg.Value() == "x0" && x0_calls.fetch_add(1) == 0) {
          return Verdict::RetryAfter(5s, base::Error::New("database away"));
        }
        return Verdict(true);
      },
      options);
  auto count = [&](const std::string& v) {
    auto seen = m->SeenSoFar();
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.value == v; });
  };
  // The other partition goes on while partition 0 waits; nothing of
  // partition 0 comes while the clock stands still.
  auto wait_for = [&](const std::string& v, long n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count(v) < n && std::chrono::steady_clock::now() < deadline) {
      m->WaitForCount(m->SeenSoFar().size() + 1, 20ms);
    }
    return count(v) >= n;
  };
  ASSERT_TRUE(wait_for("y0", 1));
  ASSERT_TRUE(wait_for("x0", 1));
  Publish(topic, "y1", 1);
  ASSERT_TRUE(wait_for("y1", 1));
  EXPECT_EQ(count("x0"), 1);
  EXPECT_EQ(count("x1"), 0);
  EXPECT_EQ(out.Lines("handle error: database away").size(), 1u);

  clock.ms += 5000;
  ASSERT_TRUE(wait_for("x1", 1));
  std::vector<std::string> p0;
  for (const auto& s : m->SeenSoFar()) {
    if (s.partition == 0) p0.push_back(s.value);
  }
  EXPECT_EQ(p0, (std::vector<std::string>{"x0", "x0", "x1"}));
  // The member kept its partitions all along.
  EXPECT_EQ(out.Lines("kafka consumer rebalance: {revoked").size(), 0u);
  m->Stop();

  // What was handled after the retry is committed.
  Publish(topic, "x2", 0);
  Member again(topic, Group(group));
  ASSERT_TRUE(again.WaitForCount(1));
  EXPECT_EQ(again.SeenSoFar().front().value, "x2");
}

}  // namespace
}  // namespace kafka

namespace kafka {
namespace {

ConsumerOptions QuickRetries() {
  ConsumerOptions o = testing::QuickOptions();
  o.retry_backoff_min = 100ms;
  o.retry_backoff_max = 400ms;
  o.connect_timeout = 500ms;
  return o;
}

// No broker answers: each creation is logged with the creation's line and
// tried again after the back-off, until the stop, which ends it at once.
TEST_F(ConsumerTest, ACreationThatFindsNoBrokerIsTriedAgainUntilTheStop) {
  StdoutCapture out;
  Member m(
      NewTopic(1),
      [] {
        return Settings{{RefusingAddress()}, "g-retry"};
      },
      nullptr, QuickRetries());
  ASSERT_TRUE(out.WaitForLines("create kafka consumer error: ", 3, 30s)) << out.Text();
  for (const std::string& line : out.Lines("create kafka consumer error: ")) {
    EXPECT_NE(line.find("[ERR]"), std::string::npos) << line;
  }
  const auto t0 = std::chrono::steady_clock::now();
  m.RequestStop();
  ASSERT_TRUE(m.WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(out.Lines("stop kafka consumer").empty());
}

TEST_F(ConsumerTest, ABrokerThatComesUpLaterIsJoined) {
  const std::string topic = NewTopic(1);
  ASSERT_FALSE(cluster_->SetBrokerDown(1));
  StdoutCapture out;
  Member m(topic, Group(Unique("late")), nullptr, QuickRetries());
  ASSERT_TRUE(out.WaitForLines("create kafka consumer error: ", 2, 30s)) << out.Text();
  ASSERT_FALSE(cluster_->SetBrokerUp(1));
  Publish(topic, "after");
  ASSERT_TRUE(m.WaitForCount(1, 30s)) << out.Text();
  EXPECT_EQ(m.SeenSoFar().front().value, "after");
}

// Every answer 50 ms late: creation waits for it and the member consumes.
TEST_F(ConsumerTest, ASlowBrokerIsWaitedFor) {
  const std::string topic = NewTopic(1);
  Publish(topic, "slow");
  ASSERT_FALSE(cluster_->SetBrokerRtt(1, 50));
  StdoutCapture out;
  Member m(topic, Group(Unique("slow")));
  ASSERT_TRUE(m.WaitForCount(1, 60s)) << out.Text();
  EXPECT_TRUE(out.Lines("create kafka consumer error").empty()) << out.Text();
}

// "b" hands its finish on. Unfinished, it holds the committed position
// back although "c" after it is marked: a restarted member starts at "b"
// and is told that "b" and "c" may have been handled, unlike a message
// published after it got the partition. Finished marked from another
// thread, the position moves past "c".
TEST_F(ConsumerTest, ADeferredFinishHoldsTheCommittedPositionBack) {
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished" : "left unfinished");
    const std::string topic = NewTopic(1);
    const std::string group = Unique("defer");
    for (const char* v : {"a", "b", "c"}) Publish(topic, v);
    std::mutex mu;
    Deferred held;
    auto first = std::make_unique<Member>(topic, Group(group), [&](const Message& m) {
      // Published before this member got the partition.
      EXPECT_TRUE(m.PossiblyHandled()) << m.Value();
      if (m.Value() == "b") {
        std::lock_guard<std::mutex> l(mu);
        held = m.Defer();
        return Verdict(true);  // ignored: the finish was handed on
      }
      return Verdict(true);
    });
    ASSERT_TRUE(first->WaitForHandled(3));
    if (finish) {
      std::lock_guard<std::mutex> l(mu);
      std::thread([d = held] { d.Finish(true); }).join();
    }
    first->Stop();
    first.reset();
    Publish(topic, "z");

    StdoutCapture out;
    std::vector<std::pair<std::string, bool>> told;
    Member again(topic, Group(group), [&](const Message& m) {
      std::lock_guard<std::mutex> l(mu);
      told.emplace_back(std::string(m.Value()), m.PossiblyHandled());
      return Verdict(true);
    });
    ASSERT_TRUE(again.WaitForHandled(finish ? 1 : 3));
    ASSERT_TRUE(out.WaitForLines("kafka consumer rebalance: {assigned", 1, 30s));
    Publish(topic, "fresh");
    ASSERT_TRUE(again.WaitForHandled(finish ? 2 : 4));
    std::lock_guard<std::mutex> l(mu);
    using Told = std::vector<std::pair<std::string, bool>>;
    if (finish) {
      EXPECT_EQ(told, (Told{{"z", true}, {"fresh", false}}));
    } else {
      EXPECT_EQ(told, (Told{{"b", true}, {"c", true}, {"z", true}, {"fresh", false}}));
    }
  }
}

// A message handed over again after a back-off is told it may have been
// handled; the next one is not.
TEST_F(ConsumerTest, ARetriedMessageIsPossiblyHandled) {
  const std::string topic = NewTopic(1);
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> told;
  StdoutCapture out;
  Member m(topic, Group(Unique("again")), [&](const Message& msg) {
    std::lock_guard<std::mutex> l(mu);
    told.emplace_back(std::string(msg.Value()), msg.PossiblyHandled());
    if (told.size() == 1) return Verdict::RetryAfter(10ms);
    return Verdict(true);
  });
  ASSERT_TRUE(out.WaitForLines("kafka consumer rebalance: {assigned", 1, 30s));
  Publish(topic, "x");
  Publish(topic, "y");
  ASSERT_TRUE(m.WaitForHandled(3));
  std::lock_guard<std::mutex> l(mu);
  using Told = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(told, (Told{{"x", false}, {"x", true}, {"y", false}}));
}

// A partition holding too many unfinished messages is paused: nothing more
// is handed over until finishes bring it down to half.
TEST_F(ConsumerTest, APartitionWithTooManyUnfinishedMessagesIsPaused) {
  const std::string topic = NewTopic(1);
  for (int i = 0; i < 10; ++i) Publish(topic, "m" + std::to_string(i));
  std::mutex mu;
  std::vector<Deferred> held;
  ConsumerOptions o = testing::QuickOptions();
  o.max_unfinished_per_partition = 4;
  Member m(
      topic, Group(Unique("full")),
      [&](const Message& msg) {
        std::lock_guard<std::mutex> l(mu);
        held.push_back(msg.Defer());
        return Verdict(true);
      },
      o);
  ASSERT_TRUE(m.WaitForHandled(4));
  EXPECT_FALSE(m.WaitForCount(5, 500ms)) << "handed over while paused";
  {
    std::lock_guard<std::mutex> l(mu);
    held[0].Finish(true);
    held[1].Finish(true);
  }
  ASSERT_TRUE(m.WaitForHandled(6));
  std::vector<Seen> seen = m.SeenSoFar();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].value, "m" + std::to_string(i));
  std::lock_guard<std::mutex> l(mu);
  for (auto& d : held) d.Finish(true);
}

// A stuck message (begun, its finish handed on and not yet done) with later
// messages finished behind it: once the partition keeps more entries than
// its bound it is paused, with one lane and with lanes, and nothing more is
// handed over until the stuck message finishes; then the rest comes, each
// message once.
TEST_F(ConsumerTest, AStuckMessageWithTooManyFinishedBehindItPausesThePartition) {
  for (int lanes : {1, 4}) {
    SCOPED_TRACE(lanes);
    const std::string topic = NewTopic(1);
    for (int i = 0; i < 30; ++i) Publish(topic, i == 0 ? "stuck" : "m" + std::to_string(i));
    std::mutex mu;
    Deferred stuck;
    ConsumerOptions o = testing::QuickOptions();
    o.lanes = lanes;
    o.max_kept_per_partition = 8;
    Member m(
        topic, Group(Unique("kept")),
        [&](const Message& msg) {
          if (msg.Value() == "stuck") {
            std::lock_guard<std::mutex> l(mu);
            stuck = msg.Defer();
          }
          return Verdict(true);
        },
        o);
    // Paused once it keeps 9 entries: the stuck one and 8 finished.
    ASSERT_TRUE(m.WaitForHandled(9));
    EXPECT_FALSE(m.WaitForCount(10, 500ms)) << "handed over while paused";
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_TRUE(stuck);
      stuck.Finish(true);
    }
    ASSERT_TRUE(m.WaitForHandled(30));
    EXPECT_FALSE(m.WaitForCount(31, 200ms)) << "a message handed over twice";
    std::vector<Seen> seen = m.SeenSoFar();
    std::set<int64_t> offsets;
    for (const auto& s : seen) offsets.insert(s.offset);
    EXPECT_EQ(offsets.size(), 30u);
  }
}

// The bytes of the unfinished messages are bounded: a partition holding its
// share (the whole bound with one partition) is paused until they are down
// to half, with one lane and with lanes.
TEST_F(ConsumerTest, APartitionHoldingItsShareOfBytesIsPaused) {
  for (int lanes : {1, 4}) {
    SCOPED_TRACE(lanes);
    const std::string topic = NewTopic(1);
    const std::string value(1000, 'v');
    for (int i = 0; i < 10; ++i) Publish(topic, value);
    std::mutex mu;
    std::vector<Deferred> held;
    ConsumerOptions o = testing::QuickOptions();
    o.lanes = lanes;
    o.max_unfinished_bytes = 4000;
    Member m(
        topic, Group(Unique("bytes")),
        [&](const Message& msg) {
          std::lock_guard<std::mutex> l(mu);
          held.push_back(msg.Defer());
          return Verdict(true);
        },
        o);
    ASSERT_TRUE(m.WaitForHandled(4));
    EXPECT_FALSE(m.WaitForCount(5, 500ms)) << "handed over while paused";
    {
      std::lock_guard<std::mutex> l(mu);
      held[0].Finish(true);
    }
    // 3,000 bytes held: over half, still paused.
    EXPECT_FALSE(m.WaitForCount(5, 300ms)) << "resumed above half";
    {
      std::lock_guard<std::mutex> l(mu);
      held[1].Finish(true);
    }
    ASSERT_TRUE(m.WaitForHandled(6));
    std::lock_guard<std::mutex> l(mu);
    for (auto& d : held) d.Finish(true);
  }
}

}  // namespace
}  // namespace kafka
