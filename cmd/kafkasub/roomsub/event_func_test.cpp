#include "cmd/kafkasub/roomsub/event_func.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"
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
  std::chrono::steady_clock::time_point now{};

  EventFunc Make() {
    return EventFunc(
        &in_flight, stop.Token(),
        [this](std::string_view v) {
          ++calls;
          seen = std::string(v);
          in_flight_seen = in_flight.Count();
          possibly_handled.push_back(kafkagame::CurrentAttempt().possibly_handled);
          if (throws) throw std::runtime_error("handler bug");
          if (fail == FailureClass::kNone) return std::pair<bool, base::Error>{true, {}};
          return std::pair<bool, base::Error>{false, base::Error::New("gone").WithClass(fail)};
        },
        [this] { return now; });
  }
};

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
    fx.now += v.retry_after;
  }
  EXPECT_EQ(backoffs, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3000, 3000}));
  // Success resets the back-off; the handler's verdict passes through.
  fx.fail = FailureClass::kNone;
  kafka::Verdict ok = Call(f, "{}");
  EXPECT_TRUE(ok.commit);
  EXPECT_EQ(ok.retry_after.count(), 0);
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
  EXPECT_EQ(Call(f, "{}", 8).retry_after.count(), 100);
  EXPECT_FALSE(fx.possibly_handled.back());
}

TEST(EventFunc, AfterStopAFailedEventStaysUnmarkedWithoutRetry) {
  Fixture fx;
  fx.fail = FailureClass::kConnection;
  EventFunc f = fx.Make();
  fx.stop.Cancel();
  kafka::Verdict v = Call(f, "{}");
  EXPECT_FALSE(v.commit);
  EXPECT_EQ(v.retry_after.count(), 0);
  EXPECT_EQ(fx.in_flight.Count(), 0);
}

// Events of three partitions waiting out lock conflicts side by side, in
// turns (the one-lane loop pauses each failed event's partition and goes on
// with the others): each keeps its own attempt count, back-off and memory of
// a notice its first attempt delivered; none of them resets another's.
TEST(EventFunc, EventsOfSeveralPartitionsEachKeepTheirOwnRetryState) {
  kafka::testing::StdoutCapture out;
  base::WaitGroup in_flight;
  base::StopScope stop;
  std::chrono::steady_clock::time_point now{};
  bool down = true;
  int32_t partition = -1;  // of the call in hand
  std::map<int32_t, std::vector<bool>> notice_seen;
  EventFunc f(
      &in_flight, stop.Token(),
      [&](std::string_view) {
        kafkagame::Attempt& a = kafkagame::CurrentAttempt();
        notice_seen[partition].push_back(a.notice_sent);
        // Partition 1's event delivers its notice, then its insert fails.
        if (partition == 1) a.notice_sent = true;
        if (!down) return std::pair<bool, base::Error>{true, {}};
        return std::pair<bool, base::Error>{false, base::Error::New("gone").WithClass(FailureClass::kTransient)};
      },
      [&] { return now; });
  std::map<int32_t, std::vector<int64_t>> backoffs;
  for (int round = 0; round < 4; ++round) {
    for (int32_t p = 0; p < 3; ++p) {
      partition = p;
      rd_kafka_message_t raw{};
      raw.payload = const_cast<char*>("{}");
      raw.len = 2;
      raw.partition = p;
      raw.offset = 10 * (p + 1);
      kafka::Verdict v = f(kafka::Message(&raw));
      backoffs[p].push_back(v.retry_after.count());
      EXPECT_FALSE(v.hold_all) << "a lock conflict is the room's own";
      now += std::chrono::milliseconds(50);
    }
  }
  for (int32_t p = 0; p < 3; ++p) EXPECT_EQ(backoffs[p], (std::vector<int64_t>{100, 200, 400, 800})) << p;
  EXPECT_EQ(notice_seen[0], (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(notice_seen[1], (std::vector<bool>{false, true, true, true}));

  down = false;
  partition = 2;
  rd_kafka_message_t raw{};
  raw.payload = const_cast<char*>("{}");
  raw.len = 2;
  raw.partition = 2;
  raw.offset = 30;
  EXPECT_TRUE(f(kafka::Message(&raw)).commit);

  ASSERT_TRUE(out.WaitForLines("went through the database", 1, std::chrono::seconds(10))) << out.Text();
  for (int32_t p = 0; p < 3; ++p) {
    for (int k = 1; k <= 4; ++k) {
      const std::string want = base::Sprintf("[%d] offset %d waits for the database, attempt %d failed (transient): gone; next in %d ms", p, 10 * (p + 1), k, backoffs[p][k - 1]);
      EXPECT_EQ(out.Lines(want).size(), 1u) << want << "\n" << out.Text();
    }
  }
  EXPECT_EQ(out.Lines("[2] offset 30 went through the database after 5 attempts, 500 ms waited").size(), 1u)
      << out.Text();
}

kafka::Verdict CallAt(EventFunc& f, int32_t partition, int64_t offset) {
  rd_kafka_message_t raw{};
  raw.payload = const_cast<char*>("{}");
  raw.len = 2;
  raw.partition = partition;
  raw.offset = offset;
  return f(kafka::Message(&raw));
}

// With one lane, a connection-level failure at the database holds the
// events of the other partitions behind it: they are handed back without a
// statement or a line until the probe went through, each time until just
// after its next attempt. A probe long past its due (its partition went to
// another member) holds nothing.
TEST(EventFunc, OneLaneHoldsOtherPartitionsBehindTheOutagesProbe) {
  kafka::testing::StdoutCapture out;
  base::WaitGroup in_flight;
  base::StopScope stop;
  std::chrono::steady_clock::time_point now{};
  bool down = true;
  std::vector<int32_t> dispatched;
  int32_t partition = -1;
  EventFunc f(
      &in_flight, stop.Token(),
      [&](std::string_view) {
        dispatched.push_back(partition);
        if (!down) return std::pair<bool, base::Error>{true, {}};
        return std::pair<bool, base::Error>{false, base::Error::New("gone").WithClass(FailureClass::kConnection)};
      },
      [&] { return now; });
  auto call = [&](int32_t p, int64_t offset) {
    partition = p;
    return CallAt(f, p, offset);
  };
  kafka::Verdict probe = call(0, 5);
  EXPECT_EQ(probe.retry_after.count(), 100);
  now += std::chrono::milliseconds(30);
  kafka::Verdict held = call(1, 9);
  EXPECT_EQ(held.retry_after.count(), 170) << "back just after the probe's next attempt";
  EXPECT_FALSE(held.err) << "a held event writes no line";
  EXPECT_EQ(dispatched, (std::vector<int32_t>{0}));
  now += std::chrono::milliseconds(70);
  EXPECT_EQ(call(0, 5).retry_after.count(), 200);  // the probe's second attempt
  EXPECT_EQ(call(1, 9).retry_after.count(), 300);
  EXPECT_EQ(dispatched, (std::vector<int32_t>{0, 0}));
  down = false;
  now += std::chrono::milliseconds(200);
  EXPECT_TRUE(call(0, 5).commit);
  EXPECT_TRUE(call(1, 9).commit);
  EXPECT_EQ(dispatched, (std::vector<int32_t>{0, 0, 0, 1}));
  EXPECT_TRUE(out.WaitForLines("went through the database", 1, std::chrono::seconds(10))) << out.Text();
  EXPECT_EQ(out.Lines("offset 9").size(), 0u) << out.Text();

  // A probe that never comes back stops holding after its grace.
  down = true;
  EXPECT_EQ(call(2, 40).retry_after.count(), 100);
  now += std::chrono::milliseconds(100) + EventFunc::kProbeGrace + std::chrono::milliseconds(1);
  EXPECT_EQ(call(1, 10).retry_after.count(), 100) << "dispatched, and failed for itself";
  EXPECT_EQ(dispatched.back(), 1);
}

// Which retries hold every lane: only a connection-level failure at the
// database. A lock conflict and a notice that was not delivered stay the
// room's own; the notice's wait says what it waits for.
TEST(EventFunc, OnlyAnOutageOfTheDatabaseHoldsEveryLane) {
  struct Row {
    const char* name;
    FailureClass c;
    kafkagame::FailedStep step;
    bool hold_all;
    const char* line;
  };
  const Row rows[] = {
      {"database gone", FailureClass::kConnection, kafkagame::FailedStep::kDatabase, true,
       "waits for the database, attempt 1 failed (connection)"},
      {"lock wait", FailureClass::kTransient, kafkagame::FailedStep::kDatabase, false,
       "waits for the database, attempt 1 failed (transient)"},
      {"notice not delivered", FailureClass::kConnection, kafkagame::FailedStep::kNotice, false,
       "waits for its notice, attempt 1 failed (connection)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kafka::testing::StdoutCapture out;
    base::WaitGroup in_flight;
    base::StopScope stop;
    EventFunc f(&in_flight, stop.Token(), [&](std::string_view) {
      kafkagame::CurrentAttempt().failed_step = row.step;
      return std::pair<bool, base::Error>{false, base::Error::New("no").WithClass(row.c)};
    });
    kafka::Verdict v = Call(f, "{}");
    EXPECT_EQ(v.retry_after.count(), 100);
    EXPECT_EQ(v.hold_all, row.hold_all);
    EXPECT_TRUE(out.WaitForLines(row.line, 1, std::chrono::seconds(10))) << out.Text();
  }
}

// The lanes' check while a database outage holds them: a port that
// listens (accept or not) answers, a refusing one and a bad address do not.
TEST(DatabaseListens, IsWhetherTheServersPortTakesAConnection) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string listening = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string host;
    bool listens;
  };
  const Case cases[] = {
      {listening, true},
      {base::RefusingLoopbackAddress(), false},
      {"127.0.0.1:notaport", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DatabaseListens(c.host, std::chrono::milliseconds(500)), c.listens);
  }
  ::close(fd);
}

// The lanes' routing key: the uuid member of a decodable event, else none
// (the message then goes by its partition).
TEST(RoomOf, IsTheUuidOfADecodableEvent) {
  struct Case {
    const char* value;
    std::optional<std::string> room;
  };
  const Case cases[] = {
      {R"({"flag":"2","uuid":"r-1","count":"4"})", "r-1"},
      {R"({"uuid":"","flag":"1"})", ""},
      {R"({"uuid":null})", ""},
      {R"({"flag":"99"})", std::nullopt},
      {R"({"flag":"1","uuid":7})", std::nullopt},  // not an event: dispatch rejects it
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RoomOf(c.value), c.room);
  }
}

TEST(LanesSetting, TakesAWholeNumberFromOneToTheMaximum) {
  struct Case {
    const char* value;
    int lanes;
    bool error;
  };
  const Case cases[] = {
      {nullptr, 1, false}, {"", 1, false},    {"1", 1, false},    {"8", 8, false},   {"64", 64, false},
      {"0", 1, true},      {"65", 1, true},   {"-2", 1, true},    {" 8", 1, true},   {"8x", 1, true},
      {"eight", 1, true},  {"99999999999999999999", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    auto [lanes, err] = LanesSetting(c.value);
    EXPECT_EQ(lanes, c.lanes);
    EXPECT_EQ(static_cast<bool>(err), c.error);
    if (c.error) {
      EXPECT_NE(err.text().find("roomsub_lanes"), std::string::npos) << err.text();
    }
  }
}

}  // namespace
}  // namespace roomsub
