#include "pkg/kafka/lanes.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/testing/cluster_test.h"
#include "pkg/kafka/testing/kafka_fixture.h"
#include "platform/base/format.h"
#include "platform/base/testing/eventually.h"

namespace kafka {
namespace {

using namespace std::chrono_literals;
using testing::Fixed;
using testing::Member;
using testing::QuickOptions;
using testing::Unique;

// A latch the units of a test wait on, and the record of what ran.
class Board {
 public:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    log_.push_back(what);
    cv_.notify_all();
  }
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(log_); });
  }
  bool WaitCount(size_t n) {
    return WaitFor([n](const std::vector<std::string>& log) { return log.size() >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  // Running units now, and the most seen at once.
  void Enter() {
    std::lock_guard<std::mutex> l(mu_);
    max_running_ = std::max(max_running_, ++running_);
    cv_.notify_all();
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
  }
  bool WaitRunning(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return running_ >= n; });
  }
  int max_running() const {
    std::lock_guard<std::mutex> l(mu_);
    return max_running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  bool open_ = false;
  int running_ = 0, max_running_ = 0;
};

// A lane counts a unit out of Pending only after the unit's finish returned,
// so a test that saw the last finish waits for the count to follow.
bool WaitNothingPending(const Lanes& lanes, std::chrono::milliseconds timeout = 30s) {
  return base::Eventually([&] { return lanes.Pending() == 0; }, timeout, 1ms);
}

// The lane applies a hold once the probe's unit has returned its verdict,
// a moment after the unit ran: work handed over before then runs unheld.
bool WaitHeld(const Lanes& lanes, std::chrono::milliseconds timeout = 10s) {
  return base::Eventually([&] { return lanes.Held(); }, timeout, 1ms);
}

// Two keys that share a lane, and two of another lane.
struct Keys {
  std::string a, same_lane_as_a, other_lane, same_lane_as_other;
};
Keys FindKeys(const Lanes& lanes) {
  Keys k;
  k.a = "room-0";
  for (int i = 1; k.same_lane_as_a.empty() || k.same_lane_as_other.empty(); ++i) {
    std::string key = "room-" + std::to_string(i);
    if (lanes.LaneOf(key) == lanes.LaneOf(k.a)) {
      if (k.same_lane_as_a.empty()) k.same_lane_as_a = key;
    } else if (k.other_lane.empty()) {
      k.other_lane = key;
    } else if (lanes.LaneOf(key) == lanes.LaneOf(k.other_lane) && k.same_lane_as_other.empty()) {
      k.same_lane_as_other = key;
    }
  }
  return k;
}

Lanes::Work Unit(Board* board, int32_t partition, std::string name, std::function<Verdict()> run = nullptr) {
  Lanes::Work w;
  w.partition = partition;
  w.run = [board, name, run] {
    board->Record("run " + name);
    return run ? run() : Verdict(true);
  };
  w.finish = [board, name](bool commit) { board->Record(base::Sprintf("finish %s %t", name, commit)); };
  return w;
}

// Interleaved work of many keys: every key's units run in the order they
// were submitted, units of different keys run at the same time, and every
// unit is finished once with its verdict.
TEST(Lanes, KeepEachKeysOrderAndRunKeysInParallel) {
  Board board;
  std::mutex mu;
  std::map<std::string, std::vector<int>> order;
  std::atomic<int> finished{0}, marked{0};
  {
    Lanes lanes(8);
    constexpr int kKeys = 64, kEach = 25;
    for (int i = 0; i < kEach; ++i) {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "room-" + std::to_string(k);
        Lanes::Work w;
        w.partition = k % 3;
        w.run = [&, key, i] {
          board.Enter();
          // The first units wait for each other, so that parallel lanes show.
          if (i == 0 && board.max_running() < 4) board.WaitRunning(4, 5s);
          {
            std::lock_guard<std::mutex> l(mu);
            order[key].push_back(i);
          }
          board.Leave();
          return Verdict(i % 2 == 0);
        };
        w.finish = [&](bool commit) {
          ++finished;
          marked += commit;
          board.Record("finished");
        };
        lanes.Submit(key, std::move(w));
      }
    }
    ASSERT_TRUE(board.WaitFor([&](const auto&) { return finished == kKeys * kEach; }, 30s)) << finished;
    EXPECT_TRUE(WaitNothingPending(lanes)) << lanes.Pending();
  }
  EXPECT_EQ(finished, 64 * 25);
  EXPECT_EQ(marked, 64 * 13);
  ASSERT_EQ(order.size(), 64u);
  std::vector<int> want(25);
  for (int i = 0; i < 25; ++i) want[i] = i;
  for (const auto& [key, seq] : order) EXPECT_EQ(seq, want) << key;
  EXPECT_GE(board.max_running(), 4) << "no two lanes ran at once";
}

// A unit that asks for a retry parks its key: the key's later unit waits
// behind it, while another key of the same lane goes on at once.
TEST(Lanes, ARetryHoldsOnlyItsOwnKey) {
  Board board;
  Lanes lanes(4);
  const Keys k = FindKeys(lanes);
  std::atomic<int> attempts{0};
  lanes.Submit(k.a, Unit(&board, 0, "a1", [&] {
                 return ++attempts < 3 ? Verdict::RetryAfter(100ms, base::Error::New("gone")) : Verdict(true);
               }));
  lanes.Submit(k.a, Unit(&board, 0, "a2"));
  lanes.Submit(k.same_lane_as_a, Unit(&board, 0, "b1"));
  ASSERT_TRUE(
      board.WaitFor([](const auto& log) { return std::find(log.begin(), log.end(), "finish a2 true") != log.end(); }));
  const std::vector<std::string> log = board.Log();
  auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "run a1"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "finish a1 true"), 1) << "a retry is not a finish";
  EXPECT_LT(at("finish b1 true"), at("finish a1 true")) << "the other key waited for the back-off";
  EXPECT_LT(at("finish a1 true"), at("run a2")) << "the key's order broke";
}

// At the stop each lane finishes the unit in hand; what is queued or
// parked is never run and never finished, nor is a unit in hand that did
// not succeed (it may have failed because of the stop).
TEST(Lanes, StopFinishesTheUnitInHandAndDropsTheQueue) {
  Board board;
  auto lanes = std::make_unique<Lanes>(2);
  const Keys k = FindKeys(*lanes);
  lanes->Submit(k.a, Unit(&board, 0, "held", [&] {
                  board.WaitOpen();
                  return Verdict(true);
                }));
  lanes->Submit(k.other_lane, Unit(&board, 1, "parked", [] { return Verdict::RetryAfter(10s); }));
  lanes->Submit(k.same_lane_as_other, Unit(&board, 1, "refused", [&] {
                  board.WaitOpen();
                  return Verdict(false, base::Error::New("connection lost"));
                }));
  for (int i = 0; i < 5; ++i) lanes->Submit(k.a, Unit(&board, 0, "queued" + std::to_string(i)));
  ASSERT_TRUE(board.WaitFor([](const auto& log) {
    return std::count(log.begin(), log.end(), "run held") == 1 &&
           std::count(log.begin(), log.end(), "run parked") == 1 &&
           std::count(log.begin(), log.end(), "run refused") == 1;
  }));
  lanes->RequestStop();
  board.Open();
  lanes->Stop();
  EXPECT_EQ(lanes->Pending(), 0u);
  lanes.reset();
  const auto log = board.Log();
  EXPECT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "finish held true"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "finish refused false"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "run queued0"), log.end());
}

// Giving a partition up drops its queued and parked units and waits for
// its running one; other partitions' units are kept.
TEST(Lanes, DropPartitionWaitsForItsRunningUnitAndKeepsOthers) {
  Board board;
  Lanes lanes(2);
  const Keys k = FindKeys(lanes);
  lanes.Submit(k.a, Unit(&board, 7, "running", [&] {
                 board.WaitOpen();
                 return Verdict(true);
               }));
  lanes.Submit(k.a, Unit(&board, 7, "queued7"));
  lanes.Submit(k.a, Unit(&board, 8, "queued8"));
  lanes.Submit(k.other_lane, Unit(&board, 7, "parked7", [] { return Verdict::RetryAfter(10s); }));
  ASSERT_TRUE(board.WaitFor([](const auto& log) {
    return std::count(log.begin(), log.end(), "run running") == 1 &&
           std::count(log.begin(), log.end(), "run parked7") == 1;
  }));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    lanes.DropPartition(7);
    dropped = true;
  });
  EXPECT_FALSE(board.WaitFor([&](const auto&) { return dropped.load(); }, 200ms)) << "returned with a unit running";
  board.Open();
  dropper.join();
  ASSERT_TRUE(board.WaitFor(
      [](const auto& log) { return std::find(log.begin(), log.end(), "finish queued8 true") != log.end(); }));
  const auto log = board.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "finish running true"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "run queued7"), log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "run parked7"), 1);
  EXPECT_TRUE(WaitNothingPending(lanes)) << lanes.Pending();
}

Verdict HoldAll(std::chrono::milliseconds backoff) {
  Verdict v = Verdict::RetryAfter(backoff, base::Error::New("database gone"));
  v.hold_all = true;
  return v;
}

// A hold_all retry holds every lane behind its unit: while the probe fails
// nothing else starts, a unit that was running when the outage began parks
// behind the hold, and once the probe goes through every lane runs again at
// once (the parked unit without waiting out its own ten-second back-off).
TEST(Lanes, AnOutageHoldsEveryLaneBehindOneProbe) {
  Board board;
  Lanes lanes(4);
  const Keys k = FindKeys(lanes);
  std::atomic<bool> down{true};
  std::atomic<int> probes{0}, inflight_runs{0};
  lanes.Submit(k.other_lane, Unit(&board, 1, "inflight", [&] {
                 if (++inflight_runs > 1) return Verdict(true);
                 board.WaitOpen();
                 return HoldAll(10s);
               }));
  ASSERT_TRUE(board.WaitFor([](const auto& log) { return !log.empty(); }));
  lanes.Submit(k.a, Unit(&board, 0, "probe", [&] {
                 ++probes;
                 return down ? HoldAll(20ms) : Verdict(true);
               }));
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return probes >= 1; }));
  EXPECT_TRUE(WaitHeld(lanes));
  board.Open();  // the running unit now fails too, behind the probe's hold
  constexpr int kOthers = 24;
  for (int i = 0; i < kOthers; ++i) {
    lanes.Submit("room-x" + std::to_string(i),
                 Unit(&board, 2, "other" + std::to_string(i), [&] { return down ? HoldAll(20ms) : Verdict(true); }));
  }
  // Steps of the probe are the clock: several went by with everything held.
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return probes >= 5; }));
  {
    const auto log = board.Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("run other"); }), 0)
        << ::testing::PrintToString(log);
    EXPECT_EQ(inflight_runs, 1);
    EXPECT_TRUE(lanes.Held());
  }
  down = false;
  ASSERT_TRUE(board.WaitFor(
      [&](const auto& log) {
        return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("finish"); }) ==
               kOthers + 2;
      },
      5s))
      << ::testing::PrintToString(board.Log());
  EXPECT_FALSE(lanes.Held());
  EXPECT_EQ(inflight_runs, 2);
  const auto log = board.Log();
  const auto probe_done = std::find(log.begin(), log.end(), "finish probe true");
  for (int i = 0; i < kOthers; ++i) {
    const std::string run = "run other" + std::to_string(i);
    EXPECT_EQ(std::count(log.begin(), log.end(), run), 1) << run;
    EXPECT_GT(std::find(log.begin(), log.end(), run), probe_done) << run;
  }
  EXPECT_TRUE(WaitNothingPending(lanes)) << lanes.Pending();
}

// The hold's check: while it says "not back" the probe keeps to its long
// back-off; once it says "back" the probe runs at once, and the hold ends.
TEST(Lanes, TheHoldCheckRunsTheProbeOnceTheResourceIsBack) {
  Board board;
  Lanes lanes(2);
  std::atomic<bool> back{false};
  std::atomic<int> checks{0}, probes{0};
  lanes.SetHoldCheck(
      [&] {
        ++checks;
        board.Record("check");
        return back.load();
      },
      10ms);
  const Keys k = FindKeys(lanes);
  lanes.Submit(k.a, Unit(&board, 0, "probe", [&] { return ++probes == 1 ? HoldAll(60s) : Verdict(true); }));
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return checks >= 1; }));
  lanes.Submit(k.other_lane, Unit(&board, 1, "other"));
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return checks >= 4; }));
  EXPECT_EQ(probes, 1);
  {
    const auto log = board.Log();
    EXPECT_EQ(std::find(log.begin(), log.end(), "run other"), log.end()) << "ran although held";
  }
  back = true;
  ASSERT_TRUE(board.WaitFor(
      [](const auto& log) { return std::find(log.begin(), log.end(), "finish other true") != log.end(); }, 30s))
      << ::testing::PrintToString(board.Log());
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(lanes.Held());
}

// A probe whose partition is given up ends the hold: the other lanes go on.
TEST(Lanes, DroppingTheProbesPartitionEndsTheHold) {
  Board board;
  Lanes lanes(2);
  const Keys k = FindKeys(lanes);
  std::atomic<int> probes{0};
  lanes.Submit(k.a, Unit(&board, 9, "probe", [&] {
                 ++probes;
                 return HoldAll(20ms);
               }));
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return probes >= 1; }));
  ASSERT_TRUE(WaitHeld(lanes));
  lanes.Submit(k.other_lane, Unit(&board, 1, "other"));
  ASSERT_TRUE(board.WaitFor([&](const auto&) { return probes >= 3; }));
  {
    const auto log = board.Log();
    EXPECT_EQ(std::find(log.begin(), log.end(), "run other"), log.end()) << "ran although held";
  }
  lanes.DropPartition(9);
  ASSERT_TRUE(board.WaitFor(
      [](const auto& log) { return std::find(log.begin(), log.end(), "finish other true") != log.end(); }));
  EXPECT_FALSE(lanes.Held());
}

// ---------------------------------------------------------------------------
// The consumer loop with lanes, against the test cluster.

// The offset group `group` has committed for `partition`; -1 when none.
int64_t Committed(const std::string& bootstrap, const std::string& group, const std::string& topic, int32_t partition) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) return -2;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition);
  int64_t out = -2;
  if (rd_kafka_committed(rk, parts, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR && p->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    out = p->offset < 0 ? -1 : p->offset;
  }
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
  return out;
}

class LanesConsumerTest : public testing::ClusterTest {
 protected:
  void SetUp() override { StartCluster({{"linger.ms", "1"}}); }
  // Options with `lanes` lanes, the key being the value up to its first '/'.
  static ConsumerOptions WithLanes(int lanes) {
    ConsumerOptions o = QuickOptions();
    o.lanes = lanes;
    o.lane_key = [](std::string_view v) -> std::optional<std::string> {
      size_t slash = v.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      return std::string(v.substr(0, slash));
    };
    return o;
  }
  int64_t Committed(const std::string& group, const std::string& topic, int32_t p) {
    return kafka::Committed(cluster_->Bootstrap(), group, topic, p);
  }
  bool WaitCommitted(const std::string& group, const std::string& topic, int32_t p, int64_t offset) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Committed(group, topic, p) == offset) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// A slow message holds its partition's commit below it however many later
// messages of other keys finish; another partition commits on. Once it
// finishes, the partition's commit covers everything.
TEST_F(LanesConsumerTest, CommitStaysBelowTheLowestUnfinishedMessage) {
  const std::string topic = NewTopic(2);
  const std::string group = Unique("low");
  Board board;
  Member m(
      topic, Group(group),
      [&](const Message& msg) {
        if (msg.Value() == "slow/1") board.WaitOpen();
        board.Record(std::string(msg.Value()));
        return Verdict(true);
      },
      WithLanes(4));
  Publish(topic, "slow/1", 0);
  Publish(topic, "fast/1", 0);
  Publish(topic, "fast/2", 0);
  ASSERT_TRUE(board.WaitCount(2));
  // Published once the two later messages of partition 0 are finished: a
  // commit that covers it comes after them.
  Publish(topic, "other/1", 1);
  ASSERT_TRUE(WaitCommitted(group, topic, 1, 1));
  EXPECT_EQ(Committed(group, topic, 0), -1) << "committed past the unfinished message";
  board.Open();
  ASSERT_TRUE(WaitCommitted(group, topic, 0, 3));
}

// With tiny back-pressure bounds, partitions are paused and resumed over
// and over: every message is still handled exactly once, and every key's
// messages in the order of their partition.
TEST_F(LanesConsumerTest, PausedPartitionsLoseAndRepeatNothing) {
  const std::string topic = NewTopic(3);
  const std::string group = Unique("pressure");
  constexpr int kPerPartition = 60;
  std::mutex mu;
  std::map<std::string, std::vector<int>> by_key;
  std::atomic<int> handled{0};
  ConsumerOptions o = WithLanes(4);
  o.lane_max_unfinished_per_partition = 4;
  o.lane_max_unfinished = 6;
  Member m(
      topic, Group(group),
      [&](const Message& msg) {
        std::this_thread::sleep_for(1ms);  // the handler's work
        const std::string v(msg.Value());
        const size_t slash = v.find('/');
        std::lock_guard<std::mutex> l(mu);
        by_key[v.substr(0, slash)].push_back(std::stoi(v.substr(slash + 1)));
        ++handled;
        return Verdict(true);
      },
      o);
  for (int i = 0; i < kPerPartition; ++i) {
    for (int p = 0; p < 3; ++p) {
      ASSERT_FALSE(publisher_->Enqueue(topic, base::Sprintf("p%d-k%d/%d", p, i % 5, i), p));
    }
  }
  ASSERT_FALSE(publisher_->Flush());
  for (int p = 0; p < 3; ++p) ASSERT_TRUE(WaitCommitted(group, topic, p, kPerPartition)) << "partition " << p;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(handled, 3 * kPerPartition);
  ASSERT_EQ(by_key.size(), 15u);
  for (const auto& [key, seq] : by_key) {
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << key;
    EXPECT_EQ(std::set<int>(seq.begin(), seq.end()).size(), seq.size()) << key << " handled twice";
    EXPECT_EQ(seq.size(), static_cast<size_t>(kPerPartition / 5)) << key;
  }
}

// A second member joins while the first works through a stream with
// lanes: the first gives up its share after finishing what it started (its
// lanes drop what they had queued of it); nothing is lost, and nothing is
// handled more than once more than the partitions were given up. (The test
// cluster refuses the commit made while the group rebalances, so the next
// owner starts from the last periodic commit; a real broker takes that
// commit. On a loaded machine the group may rebalance twice.)
TEST_F(LanesConsumerTest, ASecondMemberTakesOverWithoutLoss) {
  const std::string topic = NewTopic(4);
  const std::string group = Unique("share");
  auto capture = std::make_unique<testing::StdoutCapture>();
  testing::StdoutCapture& out = *capture;
  constexpr int kPerPartition = 400;
  std::mutex mu;
  std::map<std::string, int> times;  // value -> handled
  auto script = [&](const Message& msg) {
    std::this_thread::sleep_for(2ms);  // the handler's work
    std::lock_guard<std::mutex> l(mu);
    ++times[std::string(msg.Value())];
    return Verdict(true);
  };
  Member a(topic, Group(group), script, WithLanes(4));
  ASSERT_TRUE(out.WaitForLines("[" + group + "] kafka consumer rebalance: {assigned", 1, 30s));
  for (int i = 0; i < kPerPartition; ++i) {
    for (int p = 0; p < 4; ++p) ASSERT_FALSE(publisher_->Enqueue(topic, base::Sprintf("p%d-k%d/%d", p, i % 7, i), p));
  }
  ASSERT_FALSE(publisher_->Flush());
  ASSERT_TRUE(a.WaitForCount(200));
  Member b(topic, Group(group), script, WithLanes(4));
  const bool revoked = out.WaitForLines("[" + group + "] kafka consumer rebalance: {revoked", 1, 60s);
  std::vector<bool> ends;
  for (int p = 0; p < 4; ++p) ends.push_back(WaitCommitted(group, topic, p, kPerPartition));
  const std::string text = out.Text();
  const auto errors = out.Lines("kafka consumer error");
  const int revocations = static_cast<int>(out.Lines("[" + group + "] kafka consumer rebalance: {revoked").size());
  capture.reset();  // what follows reports to the real standard output
  ASSERT_TRUE(revoked) << text;
  for (int p = 0; p < 4; ++p) ASSERT_TRUE(ends[p]) << "partition " << p << " not committed to its end";
  EXPECT_TRUE(errors.empty()) << text;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(times.size(), static_cast<size_t>(4 * kPerPartition)) << "a message was lost";
  int again = 0;
  for (const auto& [value, n] : times) {
    EXPECT_LE(n, 1 + revocations) << value;
    again += n > 1;
  }
  std::printf("[ measured ] revocations = %d\n", revocations);
  std::printf("[ measured ] handled_more_than_once = %d\n", again);
}

}  // namespace
}  // namespace kafka
