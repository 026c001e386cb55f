/*
 * Checks that stops travel down a chain of scopes but not up, that a sleep can be cut short, and
 * that a wait group releases its waiter at zero.
 */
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
