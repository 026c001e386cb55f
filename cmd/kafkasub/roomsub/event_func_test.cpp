#include "cmd/kafkasub/roomsub/event_func.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <string>

namespace roomsub {
namespace {

struct Fixture {
  base::WaitGroup in_flight;
  base::StopScope stop;
  uint64_t failures = 0;
  int calls = 0;
  int in_flight_seen = -1;
  uint64_t fail_per_call = 0;
  std::string seen;

  EventFunc Make() {
    return EventFunc(
        &in_flight, stop.Token(),
        [this](std::string_view v) {
          ++calls;
          seen = std::string(v);
          in_flight_seen = in_flight.Count();
          failures += fail_per_call;
          return std::pair<bool, base::Error>{fail_per_call == 0, fail_per_call ? base::Error::New("gone") : base::Error()};
        },
        [this] { return failures; });
  }
};

kafka::Verdict Call(EventFunc& f, const std::string& value) {
  rd_kafka_message_t raw{};
  raw.payload = const_cast<char*>(value.data());
  raw.len = value.size();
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

TEST(EventFunc, ConnectionFailureAsksForRetryWithCappedBackoff) {
  Fixture fx;
  fx.fail_per_call = 1;
  EventFunc f = fx.Make();
  std::vector<int64_t> backoffs;
  for (int i = 0; i < 7; ++i) {
    kafka::Verdict v = Call(f, "{}");
    EXPECT_FALSE(v.commit);
    EXPECT_EQ(v.err.text(), "gone");
    backoffs.push_back(v.retry_after.count());
  }
  EXPECT_EQ(backoffs, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3000, 3000}));
  // Success resets the back-off; the handler's verdict passes through.
  fx.fail_per_call = 0;
  kafka::Verdict ok = Call(f, "{}");
  EXPECT_TRUE(ok.commit);
  EXPECT_EQ(ok.retry_after.count(), 0);
  fx.fail_per_call = 1;
  EXPECT_EQ(Call(f, "{}").retry_after.count(), 100);
}

TEST(EventFunc, AfterStopAFailedEventStaysUnmarkedWithoutRetry) {
  Fixture fx;
  fx.fail_per_call = 1;
  EventFunc f = fx.Make();
  fx.stop.Cancel();
  kafka::Verdict v = Call(f, "{}");
  EXPECT_FALSE(v.commit);
  EXPECT_EQ(v.retry_after.count(), 0);
  EXPECT_EQ(fx.in_flight.Count(), 0);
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
