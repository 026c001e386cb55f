#include "cmd/kafkasub/roomsub/event_func.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"
#include "pkg/kafka/testing/kafka_fixture.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"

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
  EXPECT_NE(through[0].find("offset 7 went through the database after 8 attempts, 9100 ms waited"), std::string::npos)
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
  // Stopped before the call, yet the event is still dispatched. The stop changes only what a
  // retryable failure returns: neither a commit nor a back-off.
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
      const std::string want =
          base::Sprintf("[%d] offset %d waits for the database, attempt %d failed (transient): gone; next in %d ms", p,
                        10 * (p + 1), k, backoffs[p][k - 1]);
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
      {nullptr, 1, false}, {"", 1, false},  {"1", 1, false},    {"8", 8, false},
      {"64", 64, false},   {"0", 1, true},  {"65", 1, true},    {"-2", 1, true},
      {" 8", 1, true},     {"8x", 1, true}, {"eight", 1, true}, {"99999999999999999999", 1, true},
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

namespace deadletters {

// Handlers for the dead-letter cases: "1" needs a uuid, "2" fails for good,
// "4" fails with the class the case sets.
struct Scripted : kafkagame::FamilyGameHandler {
  explicit Scripted(std::function<std::pair<bool, base::Error>()> f, bool needs_uuid = false)
      : f_(std::move(f)), needs_uuid_(needs_uuid) {}
  std::pair<bool, base::Error> HandleMessage(kafkagame::Event&) override { return f_(); }
  bool NeedsUuid() const override { return needs_uuid_; }
  std::function<std::pair<bool, base::Error>()> f_;
  bool needs_uuid_;
};

// A route that keeps what it is given; `refuse` makes it fail as a broker
// that cannot be reached does. The acknowledgements are the caller's to run.
struct Route {
  struct Sent {
    kafka::DeadLetter letter;
    std::function<void()> acked;
  };
  std::vector<Sent> sent;
  bool refuse = false;
  DeadLetterRoute Make(std::chrono::seconds limit = std::chrono::seconds(0)) {
    DeadLetterRoute r;
    r.topic = "family_game.dead";
    r.retry_limit = limit;
    r.send = [this](kafka::DeadLetter d, std::function<void()> acked) -> base::Error {
      if (refuse) return base::Error::New("no broker").WithClass(FailureClass::kConnection);
      sent.push_back({std::move(d), std::move(acked)});
      return {};
    };
    return r;
  }
};

// The lines holding `needle` once everything logged before has been
// written: the writer keeps order, so a marker logged now comes after them.
std::vector<std::string> LoggedLines(const kafka::testing::StdoutCapture& out, std::string_view needle) {
  static int marks = 0;
  const std::string mark = base::Sprintf("-- mark %d --", ++marks);
  logs::Infof("%s", mark);
  EXPECT_TRUE(out.WaitForLines(mark, 1, std::chrono::seconds(10)));
  return out.Lines(needle);
}

std::map<std::string, std::string> Headers(const kafka::DeadLetter& d) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : d.headers) out[k] = v;
  return out;
}

struct DeadLetterFixture {
  base::WaitGroup in_flight;
  base::StopScope stop;
  kafkagame::Registry registry;
  FailureClass fail = FailureClass::kTransient;  // of handler "4"
  int calls = 0;
  std::chrono::steady_clock::time_point now{};
  DeadLetterFixture() {
    testing::internal::CaptureStdout();  // the registration lines
    registry.Register("1", std::make_shared<Scripted>([] { return std::pair<bool, base::Error>{true, {}}; }, true));
    registry.Register(
        "2", std::make_shared<Scripted>([] {
          return std::pair<bool, base::Error>{
              false,
              base::Error::New("Data too long for column 'game_name' at row 1").WithClass(FailureClass::kPermanent)};
        }));
    registry.Register(
        "4", std::make_shared<Scripted>([this] {
          return std::pair<bool, base::Error>{false, base::Error::New("lock wait timeout").WithClass(fail)};
        }));
    (void)testing::internal::GetCapturedStdout();
  }
  EventFunc Make(DeadLetterRoute route) {
    return EventFunc(
        &in_flight, stop.Token(),
        [this](std::string_view v) {
          ++calls;
          return kafkagame::FamilyGameStart(v, registry);
        },
        [this] { return now; }, std::move(route));
  }
};

kafka::Verdict CallKeyed(EventFunc& f, const std::string& value, int64_t offset, const std::string& key,
                         int32_t partition = 3) {
  rd_kafka_message_t raw{};
  raw.payload = const_cast<char*>(value.data());
  raw.len = value.size();
  raw.key = const_cast<char*>(key.data());
  raw.key_len = key.size();
  raw.partition = partition;
  raw.offset = offset;
  return f(kafka::Message(&raw));
}

// Each kind of bad event goes to the dead-letter topic once, with its own
// bytes, its key and the headers naming its source and reason; good events
// and events of a flag without a handler do not. Without a route the same
// events are dropped with the same line and the verdicts of today.
TEST(EventFuncDeadLetters, EachKindOfBadEventIsPassedOverWithItsReason) {
  const std::string big_name(900 * 1024, 'x');
  struct Case {
    std::string value;
    std::string reason;  // "": not passed over
    std::string error_starts;
    bool commit_without_route;
  };
  const Case cases[] = {
      {"not json", "not_json", "invalid character", true},
      {R"({"flag":"1","uuid":12345})", "undecodable", "json: cannot unmarshal number", true},
      {R"(["not","an","event"])", "undecodable", "json: cannot unmarshal array", true},
      {R"({"flag":"1"})", "no_uuid", "uuid is null", true},
      {R"({"flag":"2","uuid":"r1","game_name":")" + big_name + R"("})", "permanent", "Data too long", false},
      {R"({"flag":"1","uuid":"r2"})", "", "", true},
      {R"({"flag":"7","uuid":"r3"})", "", "", true},
      {R"({"uuid":"r4"})", "", "", true},
      {"null", "", "", true},
  };
  for (bool routed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value.substr(0, 60) + (routed ? " routed" : " dropped"));
      DeadLetterFixture fx;
      Route route;
      kafka::Verdict v;
      std::vector<std::string> lines;
      {
        kafka::testing::StdoutCapture out;
        EventFunc f = fx.Make(routed ? route.Make() : DeadLetterRoute{});
        v = CallKeyed(f, c.value, 41, "room-key");
        lines = LoggedLines(out, "passed over");
      }
      EXPECT_EQ(v.retry_after.count(), 0);
      if (c.reason.empty()) {
        EXPECT_TRUE(route.sent.empty());
        EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      const std::string& line = lines[0];
      EXPECT_NE(line.find("[WRN]"), std::string::npos) << line;
      EXPECT_NE(line.find("offset 41 passed over (" + c.reason + "), "), std::string::npos) << line;
      EXPECT_NE(line.find(routed ? "sent to dead-letter topic family_game.dead: " : "dropped: "), std::string::npos)
          << line;
      const std::string value_part = base::Sprintf("; value (%d bytes): ", static_cast<int64_t>(c.value.size()));
      const size_t at = line.find(value_part);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(line.substr(at + value_part.size()), c.value.substr(0, 256));
      if (!routed) {
        EXPECT_EQ(v.commit, c.commit_without_route);
        continue;
      }
      ASSERT_EQ(route.sent.size(), 1u);
      const kafka::DeadLetter& d = route.sent[0].letter;
      EXPECT_EQ(d.value, c.value);
      EXPECT_EQ(d.key, std::optional<std::string>("room-key"));
      auto h = Headers(d);
      EXPECT_EQ(h["roomsub.reason"], c.reason);
      EXPECT_TRUE(h["roomsub.error"].starts_with(c.error_starts)) << h["roomsub.error"];
      EXPECT_LE(h["roomsub.error"].size(), 1024u);
      EXPECT_EQ(h["roomsub.partition"], "3");
      EXPECT_EQ(h["roomsub.offset"], "41");
      EXPECT_EQ(h["roomsub.attempts"], "1");
      EXPECT_EQ(h.count("roomsub.timestamp"), 1u);  // a message made here has no real one
      EXPECT_EQ(h.count("roomsub.topic"), 1u);
      EXPECT_FALSE(h["roomsub.version"].empty());
      EXPECT_EQ(d.headers.size(), 8u);
    }
  }
}

// The error header is cut to 1 KiB, never inside a UTF-8 character; the
// line shows the value's first 256 bytes with line breaks escaped.
TEST(EventFuncDeadLetters, LongErrorsAreCutAndValuesStayOnTheirLine) {
  std::string value = "{\"flag\":\"2\",\"uuid\":\"a\nb\"";  // not JSON: a raw line break in a string
  kafka::testing::StdoutCapture out;
  DeadLetterFixture fx;
  Route route;
  std::string long_error;
  for (int i = 0; i < 600; ++i) long_error += "é";  // 2 bytes each
  EventFunc f(
      &fx.in_flight, fx.stop.Token(),
      [&](std::string_view) {
        kafkagame::CurrentAttempt().passed_over = kafkagame::PassedOver::kNotJson;
        kafkagame::CurrentAttempt().passed_over_error = base::Error::New(long_error);
        return std::pair<bool, base::Error>{true, {}};
      },
      {}, route.Make());
  (void)CallKeyed(f, value, 1, "k");
  ASSERT_EQ(route.sent.size(), 1u);
  const std::string err = Headers(route.sent[0].letter)["roomsub.error"];
  EXPECT_EQ(err.size(), 1024u);
  EXPECT_EQ(err, long_error.substr(0, 1024));
  const std::vector<std::string> lines = LoggedLines(out, "passed over");
  ASSERT_EQ(lines.size(), 1u) << out.Text();
  EXPECT_NE(lines[0].find(R"("uuid":"a\x0ab")"), std::string::npos) << lines[0];
}

// Lock conflicts that keep failing for the retry limit pass the event over
// as retry_limit; an outage between them starts the count afresh, and an
// outage alone is waited out however long it lasts. Without a route there
// is no limit.
TEST(EventFuncDeadLetters, TheRetryLimitCountsLockConflictsOnly) {
  struct Step {
    FailureClass c;
    int advance_ms;  // after the call
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool routed;
    int passed_over_at;  // the call (from 0) that passes it over; -1: none
  };
  std::vector<Step> transient(10, {FailureClass::kTransient, 1000});
  std::vector<Step> outage(200, {FailureClass::kConnection, 3000});
  std::vector<Step> mixed = {{FailureClass::kTransient, 3000},  {FailureClass::kTransient, 1000},
                             {FailureClass::kConnection, 3000}, {FailureClass::kTransient, 3000},
                             {FailureClass::kTransient, 1000},  {FailureClass::kTransient, 1000},
                             {FailureClass::kTransient, 1000}};
  const Case cases[] = {
      {"transient", transient, true, 5},
      {"transient without a route", transient, false, -1},
      {"outage of ten minutes", outage, true, -1},
      {"an outage between conflicts", mixed, true, 6},
  };
  kafka::testing::StdoutCapture out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadLetterFixture fx;
    Route route;
    EventFunc f = fx.Make(c.routed ? route.Make(std::chrono::seconds(5)) : DeadLetterRoute{});
    int passed = -1;
    for (size_t i = 0; i < c.steps.size() && passed < 0; ++i) {
      fx.fail = c.steps[i].c;
      kafka::Verdict v = CallKeyed(f, R"({"flag":"4","uuid":"locked"})", 9, "k");
      if (v.retry_after.count() == 0) {
        passed = static_cast<int>(i);
        EXPECT_FALSE(v.commit);
        EXPECT_EQ(v.err.text(), "lock wait timeout");  // the loop's own line stays
      }
      fx.now += std::chrono::milliseconds(c.steps[i].advance_ms);
    }
    EXPECT_EQ(passed, c.passed_over_at);
    if (c.passed_over_at < 0) {
      EXPECT_TRUE(route.sent.empty());
      continue;
    }
    ASSERT_EQ(route.sent.size(), 1u);
    auto h = Headers(route.sent[0].letter);
    EXPECT_EQ(h["roomsub.reason"], "retry_limit");
    EXPECT_EQ(h["roomsub.attempts"], std::to_string(c.passed_over_at + 1));
    EXPECT_NE(h["roomsub.error"].find("lock wait timeout"), std::string::npos) << h["roomsub.error"];
  }
}

// A dead-letter topic that cannot be reached makes the event wait like a
// connection-level failure, not counted against the limit and without
// handling the event again; once it is reached the letter carries the
// handling attempts, not the failed hand-overs.
TEST(EventFuncDeadLetters, AnUnreachableTopicIsWaitedOutWithoutHandlingTheEventAgain) {
  kafka::testing::StdoutCapture out;
  DeadLetterFixture fx;
  Route route;
  route.refuse = true;
  EventFunc f = fx.Make(route.Make(std::chrono::seconds(5)));
  const std::string value = R"({"flag":"2","uuid":"r1"})";
  std::vector<int64_t> backoffs;
  for (int i = 0; i < 4; ++i) {
    kafka::Verdict v = CallKeyed(f, value, 5, "k");
    EXPECT_FALSE(v.commit);
    EXPECT_FALSE(v.hold_all);
    EXPECT_EQ(v.err.failure_class(), FailureClass::kConnection);
    backoffs.push_back(v.retry_after.count());
    fx.now += std::chrono::seconds(10);  // well past the retry limit
  }
  EXPECT_EQ(backoffs, (std::vector<int64_t>{100, 200, 400, 800}));
  EXPECT_EQ(fx.calls, 1) << "the event was handled again";
  // Not an outage of the database: an event of another partition is
  // handled at once rather than held behind this one.
  kafka::Verdict other = CallKeyed(f, R"({"flag":"1","uuid":"r9"})", 0, "k", 4);
  EXPECT_EQ(fx.calls, 2);
  EXPECT_TRUE(other.commit);
  EXPECT_EQ(other.retry_after.count(), 0);
  route.refuse = false;
  kafka::Verdict v = CallKeyed(f, value, 5, "k");
  EXPECT_EQ(v.retry_after.count(), 0);
  EXPECT_EQ(fx.calls, 2);
  ASSERT_EQ(route.sent.size(), 1u);
  auto h = Headers(route.sent[0].letter);
  EXPECT_EQ(h["roomsub.reason"], "permanent");
  EXPECT_EQ(h["roomsub.attempts"], "1");
  EXPECT_EQ(LoggedLines(out, "waits for the dead-letter topic family_game.dead").size(), 4u) << out.Text();
  EXPECT_EQ(LoggedLines(out, "passed over (permanent), sent to dead-letter topic").size(), 1u) << out.Text();
  // The next event of the partition starts afresh.
  (void)CallKeyed(f, value, 6, "k");
  EXPECT_EQ(fx.calls, 3);
}

TEST(DeadLetterSettings, TopicNamesAndLimits) {
  struct Row {
    const char* value;
    std::string topic;
    bool ok;
  };
  const Row topics[] = {{nullptr, "", true},
                        {"", "", true},
                        {"family_game.dead", "family_game.dead", true},
                        {"a-b_C.9", "a-b_C.9", true},
                        {"bad topic", "", false},
                        {".", "", false},
                        {"..", "", false},
                        {"ü", "", false}};
  for (const Row& r : topics) {
    SCOPED_TRACE(r.value == nullptr ? "(unset)" : r.value);
    auto [topic, err] = DeadLetterTopicSetting(r.value);
    EXPECT_EQ(topic, r.topic);
    EXPECT_EQ(!err, r.ok);
    if (err) {
      EXPECT_NE(err.text().find("roomsub_dead_letter_topic"), std::string::npos) << err.text();
    }
  }
  EXPECT_FALSE(DeadLetterTopicSetting(std::string(250, 'a').c_str()).ok());
  struct Limit {
    const char* value;
    int64_t seconds;
    bool ok;
  };
  const Limit limits[] = {
      {nullptr, 0, true}, {"", 0, true},    {"5", 5, true},   {"300", 300, true}, {"0", 0, false},
      {"-5", 0, false},   {"5s", 0, false}, {" 5", 0, false}, {"1.5", 0, false},  {"99999999999", 0, false}};
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.value == nullptr ? "(unset)" : l.value);
    auto [seconds, err] = RetryLimitSetting(l.value);
    EXPECT_EQ(seconds, l.seconds);
    EXPECT_EQ(!err, l.ok);
    if (err) {
      EXPECT_NE(err.text().find("roomsub_retry_limit_seconds"), std::string::npos) << err.text();
    }
  }
}

}  // namespace deadletters
}  // namespace
}  // namespace roomsub
