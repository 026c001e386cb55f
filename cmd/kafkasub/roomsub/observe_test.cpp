/*
 * Checks the two health verdicts row by row, comparing both the status and the exact body text.
 * The loop states and the clock are made-up values passed straight in, so no listener, consumer or
 * real time is involved. Rewording a body in the verdict functions therefore means changing the
 * rows here.
 */
#include "cmd/kafkasub/roomsub/observe.h"

#include <gtest/gtest.h>

namespace roomsub {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;  // ms

TEST(LivenessTest, Table) {
  // The state's initialisers are the last poll's time, the partitions assigned and the events
  // waiting, in that order.
  struct Case {
    const char* name;
    kafka::LoopState s;
    int64_t now;
    int status;
    const char* body;
  };
  // The rows at 30 s and 31 s sit on either side of kPollTtl: an age of 90'000 - 60'000 = 30'000
  // ms still passes, 31'000 ms fails.
  const Case cases[] = {
      {"polled just now", {kStart + 60'000, 6, 0}, kStart + 60'500, 200, "alive: the consumer polled 0.5 s ago"},
      {"polled 30 s ago", {kStart + 60'000, 6, 0}, kStart + 90'000, 200, "alive: the consumer polled 30.0 s ago"},
      {"polled 31 s ago",
       {kStart + 60'000, 6, 0},
       kStart + 91'000,
       503,
       "not alive: the consumer last polled 31.0 s ago"},
      {"hung for long but waiting on the database",
       {kStart + 60'000, 6, 2},
       kStart + 600'000,
       200,
       "alive: waiting out a database failure (2 events to retry)"},
      {"starting", {0, 0, 0}, kStart + 10'000, 200, "alive: starting, the consumer has not polled yet"},
      {"never polled since start",
       {0, 0, 0},
       kStart + 45'000,
       503,
       "not alive: the consumer has not polled in the 45.0 s since start"},
      {"no partitions does not make it dead",
       {kStart + 1'000, 0, 0},
       kStart + 2'000,
       200,
       "alive: the consumer polled 1.0 s ago"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    Probe p = Liveness(c.s, c.now, kStart);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
  }
}

TEST(ReadinessTest, Table) {
  struct Case {
    kafka::LoopState s;
    int status;
    const char* body;
  };
  // Counts of 1 and more cover both plural forms, and the last row has both faults, where the
  // outage must win.
  const Case cases[] = {
      {{kStart, 6, 0}, 200, "ready: 6 partitions assigned"},
      {{kStart, 1, 0}, 200, "ready: 1 partition assigned"},
      {{kStart, 0, 0}, 503, "not ready: no partition assigned"},
      {{kStart, 6, 1}, 503, "not ready: database outage, 1 event waiting to be retried"},
      {{kStart, 0, 3}, 503, "not ready: database outage, 3 events waiting to be retried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Probe p = Readiness(c.s);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
  }
}

}  // namespace
}  // namespace roomsub
