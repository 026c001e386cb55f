#include "platform/base/sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(StopScope, ParentCancelsChildNotTheReverse) {
  StopScope root;
  StopScope child(root.Token());
  StopScope grandchild(child.Token());
  child.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());

  StopScope child2(root.Token());
  root.Cancel();
  EXPECT_TRUE(child2.Cancelled());
  StopScope late(root.Token());  // made after the cancel: stopped at once
  EXPECT_TRUE(late.Cancelled());
}

TEST(SleepFor, WakesAtOnceOnStop) {
  StopScope s;
  // The stop may land before or during the sleep; both must end it early with false.
  std::thread t([&] { s.Cancel(); });
  auto start = std::chrono::steady_clock::now();
  bool slept = SleepFor(s.Token(), std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  StopScope never;
  EXPECT_TRUE(SleepFor(never.Token(), std::chrono::milliseconds(1)));
}

// A value handed from one thread to another under a Mutex: each wait of
// CondVar gives the lock back while it waits and holds it again on return.
struct Box {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;

  void Put(int v) {
    MutexLock l(&mu);
    value = v;
    cv.SignalAll();
  }
};

TEST(CondVar, EachWaitEndsOnItsConditionTimeOrStop) {
  Box box;
  std::thread putter([&] { box.Put(1); });
  {
    MutexLock l(&box.mu);
    box.cv.Wait(&box.mu, [&]() REQUIRES(box.mu) { return box.value == 1; });
    EXPECT_EQ(box.value, 1);
    // Not met: the timed waits end false once their time passed.
    EXPECT_FALSE(
        box.cv.WaitFor(&box.mu, std::chrono::milliseconds(5), [&]() REQUIRES(box.mu) { return box.value == 2; }));
    EXPECT_FALSE(box.cv.WaitUntil(&box.mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(5),
                                  [&]() REQUIRES(box.mu) { return box.value == 2; }));
  }
  putter.join();

  // A stop ends the stop-token wait false, with the lock held again.
  StopScope stop;
  std::thread stopper([&] { stop.Cancel(); });
  {
    MutexLock l(&box.mu);
    EXPECT_FALSE(box.cv.Wait(&box.mu, stop.Token(), [&]() REQUIRES(box.mu) { return box.value == 2; }));
    box.value = 3;  // still held: no other thread writes meanwhile
  }
  stopper.join();

  // A signal ends the stop-token wait true.
  std::thread putter2([&] { box.Put(2); });
  {
    MutexLock l(&box.mu);
    StopScope never;
    EXPECT_TRUE(box.cv.WaitUntil(&box.mu, never.Token(), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                 [&]() REQUIRES(box.mu) { return box.value == 2; }));
  }
  putter2.join();
  MutexLock l(&box.mu);
  EXPECT_EQ(box.value, 2);
}

TEST(WaitGroup, WaitsForZero) {
  WaitGroup wg;
  wg.Add(2);
  // No Done has run yet, so the count stays at 2 and this times out.
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1)));
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  wg.Wait();
  a.join();
  b.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace base
