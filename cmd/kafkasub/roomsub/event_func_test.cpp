/*
 * Drives EventFunc without a broker or a database. Fixture supplies a dispatch that succeeds,
 * fails with a chosen class or throws, plus a clock that moves only when a test moves it; Call
 * wraps a value in a raw librdkafka message and returns the verdict. The dispatch reads the
 * fixture's switches at call time, so a test can change the outcome between calls. Retry state
 * lives in the EventFunc, so a sequence of attempts must go through the same instance.
 */
#include "cmd/kafkasub/roomsub/event_func.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <stdexcept>
#include <string>

#include "lib/logs/logs.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace roomsub {
namespace {

using base::FailureClass;

// A dispatch that answers with the class given for the call, and records
// what each call saw of the attempt.
struct Fixture {
  base::WaitGroup in_flight;
  base::StopScope stop;
  FailureClass fail = FailureClass::kNone;  // kNone: success
  bool throws = false;
  int calls = 0;
  int in_flight_seen = -1;
  std::vector<bool> possibly_handled;
  std::string seen;
  // Stands still unless a test adds to it, which makes the logged waiting time exact.
  std::chrono::steady_clock::time_point now{};

  // Both lambdas and the wait group pointer refer to this fixture, so it must outlive the returned
  // EventFunc and must not be moved.
  EventFunc Make() {
    return EventFunc(
        &in_flight, stop.Token(),
        [this](std::string_view v) {
          ++calls;
          seen = std::string(v);
          in_flight_seen = in_flight.Count();
          // Read inside the dispatch because the attempt is published only for the length of that
          // call.
          possibly_handled.push_back(kafkagame::CurrentAttempt().possibly_handled);
          if (throws) throw std::runtime_error("handler bug");
          if (fail == FailureClass::kNone) return std::pair<bool, base::Error>{true, {}};
          return std::pair<bool, base::Error>{false, base::Error::New("gone").WithClass(fail)};
        },
        [this] { return now; });
  }
};

// Repeated calls with the default offset look like the same event, on partition 0 from the zeroed
// struct, and so count as retries. The payload points into `value` without a copy, so the message
// is good only during the call.
kafka::Verdict Call(EventFunc& f, const std::string& value, int64_t offset = 7) {
  rd_kafka_message_t raw{};
  raw.payload = const_cast<char*>(value.data());
  raw.len = value.size();
  raw.offset = offset;
  return f(kafka::Message(&raw));
}

TEST(EventFunc, CountsTheEventWhileItIsDispatched) {
  Fixture fx;
  EventFunc f = fx.Make();
  kafka::Verdict v = Call(f, R"({"flag":"99"})");
  EXPECT_EQ(fx.seen, R"({"flag":"99"})");
  EXPECT_EQ(fx.in_flight_seen, 1);
  EXPECT_EQ(fx.in_flight.Count(), 0);
  EXPECT_TRUE(v.commit);
  EXPECT_EQ(v.retry_after.count(), 0);
}

// A dispatch that throws leaves the count as it was, so the stop's wait ends.
TEST(EventFunc, AThrowingDispatchIsTakenOutOfTheCount) {
  Fixture fx;
  fx.throws = true;
  EventFunc f = fx.Make();
  EXPECT_THROW(Call(f, "{}"), std::runtime_error);
  EXPECT_EQ(fx.in_flight.Count(), 0);
  EXPECT_TRUE(fx.in_flight.WaitFor(std::chrono::milliseconds(0)));
}

// Only the error's class decides: connection-level and transient failures
// are retried, permanent ones (and unclassified ones) pass through.
TEST(EventFunc, TheFailureClassDecidesTheRetry) {
  struct Row {
    FailureClass c;
    bool retried;
  };
  const Row rows[] = {{FailureClass::kConnection, true},
                      {FailureClass::kTransient, true},
                      {FailureClass::kPermanent, false},
                      {FailureClass::kNone, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(base::FailureClassName(row.c));
    // A fresh fixture and EventFunc per row, so that no attempt count carries over from the row
    // before.
    Fixture fx;
    EventFunc f = fx.Make();
    fx.fail = row.c;
    kafka::Verdict v = Call(f, "{}");
    EXPECT_EQ(v.retry_after.count() > 0, row.retried);
    EXPECT_EQ(fx.in_flight.Count(), 0);
  }
}

TEST(EventFunc, RetriesBackOffUpToTheCapAndAreToldThatTheyMayHaveBeenHandled) {
  kafka::testing::StdoutCapture out;
  Fixture fx;
  fx.fail = FailureClass::kTransient;
  EventFunc f = fx.Make();
  std::vector<int64_t> backoffs;
  for (int i = 0; i < 7; ++i) {
    kafka::Verdict v = Call(f, "{}");
    EXPECT_FALSE(v.commit);
    EXPECT_EQ(v.err.text(), "gone");
    backoffs.push_back(v.retry_after.count());
    // Moves the clock by the back-off just asked for: 100 + 200 + 400 + 800 + 1600 + 3000 + 3000
    // adds up to the 9100 ms expected in the info line below.
    fx.now += v.retry_after;
  }
  EXPECT_EQ(backoffs, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3000, 3000}));
  // Success resets the back-off; the handler's verdict passes through.
  fx.fail = FailureClass::kNone;
  kafka::Verdict ok = Call(f, "{}");
  EXPECT_TRUE(ok.commit);
  EXPECT_EQ(ok.retry_after.count(), 0);
  // Only the first call is told false; the seven after it, the successful one included, follow a
  // failure of the same event.
  EXPECT_EQ(fx.possibly_handled, (std::vector<bool>{false, true, true, true, true, true, true, true}));

  ASSERT_TRUE(out.WaitForLines("went through the database", 1, std::chrono::seconds(10))) << out.Text();
  std::vector<std::string> waits = out.Lines("waits for the database");
  ASSERT_EQ(waits.size(), 7u) << out.Text();
  EXPECT_NE(waits[0].find("[WRN]"), std::string::npos) << waits[0];
  EXPECT_NE(waits[0].find("offset 7 waits for the database, attempt 1 failed (transient): gone; next in 100 ms"),
            std::string::npos)
      << waits[0];
  std::vector<std::string> through = out.Lines("went through the database");
  ASSERT_EQ(through.size(), 1u) << out.Text();
  EXPECT_NE(through[0].find("offset 7 went through the database after 8 attempts, 9100 ms waited"),
            std::string::npos)
      << through[0];

  // A new event starts afresh.
  fx.fail = FailureClass::kConnection;
  // The success above already cleared the attempt count, so this failure is a first one and waits
  // 100 ms, not the cap.
  EXPECT_EQ(Call(f, "{}", 8).retry_after.count(), 100);
  EXPECT_FALSE(fx.possibly_handled.back());
}

TEST(EventFunc, AfterStopAFailedEventStaysUnmarkedWithoutRetry) {
  Fixture fx;
  fx.fail = FailureClass::kConnection;
  EventFunc f = fx.Make();
  // Stopped before the call, yet the event is still dispatched. The stop changes only what a
  // retryable failure returns: neither a commit nor a back-off.
  fx.stop.Cancel();
  kafka::Verdict v = Call(f, "{}");
  EXPECT_FALSE(v.commit);
  EXPECT_EQ(v.retry_after.count(), 0);
  EXPECT_EQ(fx.in_flight.Count(), 0);
}

}  // namespace
}  // namespace roomsub
