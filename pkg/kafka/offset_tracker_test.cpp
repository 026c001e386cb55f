#include "pkg/kafka/offset_tracker.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/sync.h"

namespace kafka {
namespace {

// Runs a script of steps on partition 0: "b7" begins offset 7, "m7"
// finishes it marked, "u7" finishes it unmarked, "p7" and "q7" begin and
// finish it at once, marked and unmarked.
void RunScript(OffsetTracker& t, const std::string& script) {
  std::map<int64_t, OffsetTracker::Ticket> tickets;
  std::istringstream in(script);
  std::string step;
  while (in >> step) {
    const int64_t offset = std::stoll(step.substr(1));
    switch (step[0]) {
      case 'b': tickets[offset] = t.Begin(0, offset); break;
      case 'm':
      case 'u':
        ASSERT_TRUE(tickets.count(offset)) << step;
        EXPECT_TRUE(t.Finish(tickets[offset], step[0] == 'm')) << step;
        break;
      case 'p':
      case 'q': {
        const OffsetTracker::Load load = t.BeginAndFinish(0, offset, 10, step[0] == 'p');
        const OffsetTracker::Load now = t.LoadOf(0);
        EXPECT_EQ(std::make_tuple(load.unfinished, load.kept, load.unfinished_bytes),
                  std::make_tuple(now.unfinished, now.kept, now.unfinished_bytes))
            << step;
        break;
      }
      default: FAIL() << "bad step " << step;
    }
  }
}

TEST(OffsetTrackerTest, PositionIsAfterTheHighestMarkedMessageBelowTheLowestUnfinished) {
  struct Row {
    const char* script;
    int64_t position;  // -1: nothing to commit
    size_t unfinished;
  };
  const Row rows[] = {
      {"", -1, 0},
      {"b0", -1, 1},
      {"b0 m0", 1, 0},
      {"b0 u0", -1, 0},
      // In order, one at a time, as the single-threaded loop does.
      {"b0 m0 b1 m1 b2 m2", 3, 0},
      // An unmarked message is passed over once a later one is marked.
      {"b0 m0 b1 u1", 1, 0},
      {"b0 m0 b1 u1 b2 m2", 3, 0},
      {"b0 u0 b1 u1 b2 m2", 3, 0},
      // The lowest unfinished message holds the position back.
      {"b0 b1 b2 m1 m2", -1, 1},
      {"b0 b1 b2 m1 m2 m0", 3, 0},
      {"b0 b1 b2 m0 m2", 1, 1},
      {"b0 b1 b2 m0 m2 m1", 3, 0},
      {"b0 b1 b2 m0 m2 u1", 3, 0},
      {"b0 b1 b2 m2 u1 u0", 3, 0},
      {"b0 b1 b2 m1 u2 u0", 2, 0},
      // Gaps in the offsets (compacted topics, transaction markers).
      {"b10 b14 b20 m14 m10", 15, 1},
      {"b10 b14 b20 m20 m14 m10", 21, 0},
      // The same message handed over again after a back-off.
      {"b5 b5 m5", 6, 0},
      {"b5 b6 m6 b6", -1, 2},
      {"b5 b6 m6 b6 m6 m5", 7, 0},
      // Begun and finished at once: the same as a Begin and a Finish, with
      // nothing or something unfinished below it.
      {"p0 p1 p2", 3, 0},
      {"p0 q1", 1, 0},
      {"q0 q1 p2 q3", 3, 0},
      {"b0 p1 p2", -1, 1},
      {"b0 p1 p2 m0", 3, 0},
      {"b0 p1 p2 u0", 3, 0},
      {"b0 m0 p1 b2 p3 q4 m2", 4, 0},
      // Below the position (a reset backwards): it does not move back.
      {"p5 p3", 6, 0},
      {"b5 m5 b6 p3 m6", 7, 0},
      // A message begun, then finished at once when it comes again.
      {"b5 p5", 6, 0},
      {"b4 b5 p5", -1, 1},
      {"b4 b5 m5 p5 m4", 6, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    OffsetTracker t;
    RunScript(t, row.script);
    std::optional<int64_t> pos = t.Position(0);
    EXPECT_EQ(pos.value_or(-1), row.position);
    EXPECT_EQ(t.Unfinished(0), row.unfinished);
    EXPECT_EQ(t.Unfinished(), row.unfinished);
  }
}

TEST(OffsetTrackerTest, FinishingTwiceOrAfterForgetFinishesNothing) {
  OffsetTracker t;
  OffsetTracker::Ticket a = t.Begin(3, 40);
  OffsetTracker::Ticket b = t.Begin(3, 41);
  EXPECT_TRUE(t.Finish(b, true));
  EXPECT_FALSE(t.Finish(b, true));
  EXPECT_EQ(t.Unfinished(3), 1u);

  t.Forget(3);
  EXPECT_EQ(t.Unfinished(3), 0u);
  EXPECT_EQ(t.Unfinished(), 0u);
  EXPECT_FALSE(t.Position(3).has_value());

  // The partition comes back and the same offset is begun again: the
  // ticket from before the revoke must not finish the new message.
  OffsetTracker::Ticket again = t.Begin(3, 40);
  EXPECT_FALSE(t.Finish(a, true));
  EXPECT_EQ(t.Unfinished(3), 1u);
  EXPECT_FALSE(t.Position(3).has_value());
  EXPECT_TRUE(t.Finish(again, true));
  EXPECT_EQ(t.Position(3).value_or(-1), 41);
}

TEST(OffsetTrackerTest, PartitionsAreKeptApart) {
  OffsetTracker t;
  OffsetTracker::Ticket p0 = t.Begin(0, 7);
  OffsetTracker::Ticket p1 = t.Begin(1, 7);
  t.Begin(1, 8);
  EXPECT_EQ(t.Unfinished(), 3u);
  EXPECT_TRUE(t.Finish(p1, true));
  EXPECT_FALSE(t.Position(0).has_value());
  EXPECT_EQ(t.Position(1).value_or(-1), 8);
  EXPECT_EQ(t.Unfinished(0), 1u);
  EXPECT_EQ(t.Unfinished(1), 1u);
  t.Forget(1);
  EXPECT_EQ(t.Unfinished(), 1u);
  EXPECT_TRUE(t.Finish(p0, false));
  EXPECT_EQ(t.Unfinished(), 0u);
}

TEST(OffsetTrackerTest, TakeAdvancedReportsEachMoveOnce) {
  // Each finish tells its partition and the counts left after it.
  using Told = std::tuple<int32_t, size_t, size_t>;
  std::vector<Told> told;
  OffsetTracker t([&](const OffsetTracker::Finished& f) {
    told.emplace_back(f.partition, f.unfinished_in_partition, f.unfinished);
  });
  OffsetTracker::Ticket a = t.Begin(0, 0);
  OffsetTracker::Ticket b = t.Begin(2, 5);
  OffsetTracker::Ticket c = t.Begin(2, 6);
  EXPECT_TRUE(t.TakeAdvanced().empty());
  EXPECT_TRUE(t.Finish(c, true));  // held back by offset 5
  EXPECT_TRUE(t.TakeAdvanced().empty());
  EXPECT_TRUE(t.Finish(b, false));
  EXPECT_TRUE(t.Finish(a, true));
  using Moves = std::vector<std::pair<int32_t, int64_t>>;
  EXPECT_EQ(t.TakeAdvanced(), (Moves{{0, 1}, {2, 7}}));
  EXPECT_TRUE(t.TakeAdvanced().empty());
  EXPECT_EQ(told, (std::vector<Told>{{2, 1, 2}, {2, 0, 1}, {0, 0, 0}}));

  // The form that fills a vector empties it first and reports the same.
  Moves out = {{9, 9}};
  t.TakeAdvanced(&out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(t.Finish(t.Begin(2, 7), true));
  EXPECT_TRUE(t.Finish(t.Begin(0, 1), false));  // passed over unmarked: no move
  t.TakeAdvanced(&out);
  EXPECT_EQ(out, (Moves{{2, 8}}));
  t.TakeAdvanced(&out);
  EXPECT_TRUE(out.empty());

  // Begun and finished at once: reported and told the same way.
  told.clear();
  t.BeginAndFinish(2, 8, 0, true);
  t.BeginAndFinish(0, 2, 0, false);
  t.TakeAdvanced(&out);
  EXPECT_EQ(out, (Moves{{2, 9}}));
  EXPECT_EQ(told, (std::vector<Told>{{2, 0, 0}, {0, 0, 0}}));
}

// Messages begun in order on one thread and finished in any order on
// several: the position never passes an unfinished message, never moves
// back, and ends after the last one.
TEST(OffsetTrackerTest, OutOfOrderFinishesFromSeveralThreads) {
  constexpr int kPartitions = 3;
  constexpr int kPerPartition = 3000;
  constexpr int kThreads = 6;
  std::atomic<int> finishes{0};
  OffsetTracker t([&](const OffsetTracker::Finished&) { finishes.fetch_add(1); });

  std::vector<OffsetTracker::Ticket> tickets;
  for (int i = 0; i < kPerPartition; ++i) {
    for (int p = 0; p < kPartitions; ++p) tickets.push_back(t.Begin(p, 100 + i));
  }
  ASSERT_EQ(t.Unfinished(), static_cast<size_t>(kPartitions * kPerPartition));
  std::shuffle(tickets.begin(), tickets.end(), std::mt19937(16));
  // Every 7th offset is finished unmarked, the last of each is marked.
  auto marked = [](const OffsetTracker::Ticket& k) { return k.offset % 7 != 0 || k.offset == 100 + kPerPartition - 1; };
  // done[p][i]: offset 100+i of partition p is finished (set before Finish).
  std::vector<std::vector<std::atomic<bool>>> done(kPartitions);
  for (auto& d : done) d = std::vector<std::atomic<bool>>(kPerPartition);

  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::thread watcher([&] {
    std::vector<int64_t> last(kPartitions, -1);
    while (!stop.load()) {
      for (int p = 0; p < kPartitions; ++p) {
        int64_t pos = t.Position(p).value_or(-1);
        if (pos < last[p]) violations.fetch_add(1);
        last[p] = pos;
        // Everything below the position must have been finished.
        for (int64_t o = 100; o < pos; ++o) {
          if (!done[p][o - 100].load()) {
            violations.fetch_add(1);
            break;
          }
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = w; i < tickets.size(); i += kThreads) {
        done[tickets[i].partition][tickets[i].offset - 100].store(true);
        EXPECT_TRUE(t.Finish(tickets[i], marked(tickets[i])));
      }
    });
  }
  for (auto& th : workers) th.join();
  stop.store(true);
  watcher.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(finishes.load(), kPartitions * kPerPartition);
  EXPECT_EQ(t.Unfinished(), 0u);
  for (int p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(t.Position(p).value_or(-1), 100 + kPerPartition);
    EXPECT_EQ(t.Unfinished(p), 0u);
  }
}

// The polling thread begins and finishes most messages at once and hands
// some on to other threads, which finish them later (a deferred finish):
// the position never passes one handed on and unfinished, never moves
// back, and ends after the last message. The counts end at zero.
TEST(OffsetTrackerTest, FinishesAtOnceBesideOnesHandedOn) {
  constexpr int kPartitions = 3;
  constexpr int kPerPartition = 20000;
  constexpr int kThreads = 3;
  OffsetTracker t;
  std::vector<std::vector<std::atomic<bool>>> done(kPartitions);
  for (auto& d : done) d = std::vector<std::atomic<bool>>(kPerPartition);

  // Handed-on tickets, each thread with its own queue.
  struct Queue {
    base::Mutex mu;
    std::vector<OffsetTracker::Ticket> items GUARDED_BY(mu);
  };
  std::vector<Queue> queues(kThreads);
  std::atomic<bool> fed{false};
  std::vector<std::thread> finishers;
  for (int w = 0; w < kThreads; ++w) {
    finishers.emplace_back([&, w] {
      std::mt19937 rng(w);
      while (true) {
        std::vector<OffsetTracker::Ticket> batch;
        {
          base::MutexLock l(&queues[w].mu);
          batch.swap(queues[w].items);
        }
        if (batch.empty()) {
          if (fed.load()) {
            base::MutexLock l(&queues[w].mu);
            if (queues[w].items.empty()) return;
          }
          std::this_thread::yield();
          continue;
        }
        // Out of order within what was taken.
        std::shuffle(batch.begin(), batch.end(), rng);
        for (const auto& k : batch) {
          done[k.partition][k.offset].store(true);
          EXPECT_TRUE(t.Finish(k, k.offset % 5 != 0));
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::thread watcher([&] {
    std::vector<int64_t> last(kPartitions, -1);
    while (!stop.load()) {
      for (int p = 0; p < kPartitions; ++p) {
        const int64_t pos = t.Position(p).value_or(-1);
        if (pos < last[p]) violations.fetch_add(1);
        for (int64_t o = std::max<int64_t>(last[p], 0); o < pos; ++o) {
          if (!done[p][o].load()) violations.fetch_add(1);
        }
        last[p] = std::max(last[p], pos);
      }
    }
  });
  std::mt19937 rng(7);
  for (int i = 0; i < kPerPartition; ++i) {
    for (int p = 0; p < kPartitions; ++p) {
      // About one in twenty handed on; the last of each at once, marked.
      if (i + 1 < kPerPartition && rng() % 20 == 0) {
        OffsetTracker::Ticket k = t.Begin(p, i, 1);
        Queue& q = queues[rng() % kThreads];
        base::MutexLock l(&q.mu);
        q.items.push_back(k);
      } else {
        done[p][i].store(true);
        t.BeginAndFinish(p, i, 1, i % 7 != 0 || i + 1 == kPerPartition);
      }
    }
  }
  fed.store(true);
  for (auto& th : finishers) th.join();
  stop.store(true);
  watcher.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(t.Unfinished(), 0u);
  EXPECT_EQ(t.UnfinishedBytes(), 0u);
  for (int p = 0; p < kPartitions; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(t.Position(p).value_or(-1), kPerPartition);
    EXPECT_EQ(t.Kept(p), 0u);
  }
}

// What the polling thread bounds a partition by: the entries kept (the
// unfinished messages and the finished ones waiting behind the lowest
// unfinished one) and the bytes of the unfinished ones.
TEST(OffsetTrackerTest, KeptEntriesAndUnfinishedBytes) {
  OffsetTracker t;
  OffsetTracker::Ticket a = t.Begin(0, 10, 100);
  OffsetTracker::Ticket b = t.Begin(0, 11, 20);
  OffsetTracker::Ticket c = t.Begin(0, 12, 3);
  t.Begin(1, 5, 7);
  struct Row {
    const char* after;
    size_t kept0, bytes0, bytes;
  };
  std::vector<Row> rows;
  auto look = [&](const char* after) {
    rows.push_back(Row{after, t.Kept(0), t.UnfinishedBytes(0), t.UnfinishedBytes()});
    // The three figures of a partition read together are the ones read apart.
    const OffsetTracker::Load load = t.LoadOf(0);
    EXPECT_EQ(std::make_tuple(load.unfinished, load.kept, load.unfinished_bytes),
              std::make_tuple(t.Unfinished(0), t.Kept(0), t.UnfinishedBytes(0)))
        << after;
  };
  look("begun");
  EXPECT_TRUE(t.Finish(c, true));
  look("12 finished behind 10");
  EXPECT_TRUE(t.Finish(b, false));
  look("11 finished behind 10");
  t.Begin(0, 12, 3);  // handed over again while it waited
  look("12 begun again");
  EXPECT_TRUE(t.Finish(a, true));
  look("10 finished");
  t.Forget(1);
  look("partition 1 forgotten");
  const std::vector<std::tuple<std::string, size_t, size_t, size_t>> want = {
      {"begun", 3, 123, 130},
      {"12 finished behind 10", 3, 120, 127},
      {"11 finished behind 10", 3, 100, 107},
      {"12 begun again", 3, 103, 110},
      {"10 finished", 1, 3, 10},
      {"partition 1 forgotten", 1, 3, 3},
  };
  EXPECT_EQ(t.LoadOf(7).kept, 0u);  // a partition never begun
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::make_tuple(std::string(rows[i].after), rows[i].kept0, rows[i].bytes0, rows[i].bytes), want[i]);
  }
}

// One message begun and never finished, then 1,000,000 later ones handed
// over and finished by a loop that pauses the partition, as the consumer
// does, once it keeps more than 10,000 entries. The heap stays bounded while
// the stuck message holds the position; once it finishes, the rest goes
// through and the position ends after the last.
TEST(OffsetTrackerTest, AStuckMessageFollowedByAMillionKeepsTheTrackerBounded) {
  constexpr int64_t kLater = 1000000;
  constexpr size_t kBound = 10000;
  OffsetTracker t;
  const size_t heap_before = mallinfo2().uordblks;
  OffsetTracker::Ticket stuck = t.Begin(0, 0, 900);
  int64_t next = 1;
  size_t peak_heap = 0;
  // Hands over until the partition would be paused.
  auto feed = [&] {
    while (next <= kLater && t.Kept(0) <= kBound) {
      OffsetTracker::Ticket k = t.Begin(0, next++, 900);
      ASSERT_TRUE(t.Finish(k, true));
      const size_t heap = next % 1000 == 0 ? mallinfo2().uordblks : 0;
      if (next % 1000 == 0 && heap > heap_before) peak_heap = std::max(peak_heap, heap - heap_before);
    }
  };
  feed();
  EXPECT_EQ(next, static_cast<int64_t>(kBound) + 1) << "the pause comes after the bound";
  EXPECT_FALSE(t.Position(0).has_value());
  EXPECT_EQ(t.Unfinished(0), 1u);
  EXPECT_EQ(t.UnfinishedBytes(0), 900u);
  // 10,000 entries of a few dozen bytes each: well under 4 MiB (a million
  // of them took over 60 MiB).
  EXPECT_LT(peak_heap, size_t{4} << 20);
  std::printf("[ measured ] tracker heap while paused = %zu bytes\n", peak_heap);

  ASSERT_TRUE(t.Finish(stuck, true));
  EXPECT_EQ(t.Kept(0), 0u);
  feed();
  EXPECT_EQ(next, kLater + 1);
  EXPECT_EQ(t.Position(0).value_or(-1), kLater + 1);
  EXPECT_EQ(t.Kept(0), 0u);
  EXPECT_EQ(t.UnfinishedBytes(), 0u);
}

// A revoke waits for the finishes handed on of the partitions leaving: only
// those count (an unfinished message that never handed its finish on, a
// queued one say, does not), a finish from another thread ends the wait,
// and forgetting the partition ends it too.
TEST(OffsetTrackerTest, WaitDeferredWaitsForFinishesHandedOnOnly) {
  using namespace std::chrono_literals;
  OffsetTracker t;
  OffsetTracker::Ticket queued = t.Begin(0, 1);
  OffsetTracker::Ticket shipping = t.Begin(0, 2);
  OffsetTracker::Ticket other = t.Begin(1, 7);
  EXPECT_TRUE(t.WaitDeferred({0, 1}, std::chrono::steady_clock::now())) << "nothing handed on yet";
  ASSERT_TRUE(t.MarkDeferred(shipping));
  ASSERT_TRUE(t.MarkDeferred(shipping));  // once counted
  ASSERT_TRUE(t.MarkDeferred(other));
  EXPECT_EQ(t.Deferred(0), 1u);
  EXPECT_FALSE(t.WaitDeferred({0}, std::chrono::steady_clock::now() + 50ms));
  std::thread finisher([&] { EXPECT_TRUE(t.Finish(shipping, true)); });
  EXPECT_TRUE(t.WaitDeferred({0}, std::chrono::steady_clock::now() + 30s));
  finisher.join();
  EXPECT_EQ(t.Deferred(0), 0u);
  EXPECT_EQ(t.Unfinished(0), 1u) << queued.offset << " is still unfinished";
  EXPECT_FALSE(t.WaitDeferred({0, 1}, std::chrono::steady_clock::now() + 50ms));
  std::thread forgetter([&] { t.Forget(1); });
  EXPECT_TRUE(t.WaitDeferred({0, 1}, std::chrono::steady_clock::now() + 30s));
  forgetter.join();
  EXPECT_FALSE(t.MarkDeferred(other)) << "forgotten";
  EXPECT_FALSE(t.MarkDeferred(OffsetTracker::Ticket{0, 2, shipping.generation})) << "finished";
}

}  // namespace
}  // namespace kafka
