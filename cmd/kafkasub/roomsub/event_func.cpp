#include "cmd/kafkasub/roomsub/event_func.h"

#include <algorithm>

#include "internal/handler/kafkagame/event_decode.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "platform/base/format.h"
#include "platform/sql/sql.h"

namespace roomsub {

EventFunc::EventFunc(base::WaitGroup* in_flight, std::stop_token stop,
                     std::function<std::pair<bool, base::Error>(std::string_view)> dispatch,
                     std::function<uint64_t()> failures)
    : in_flight_(in_flight),
      stop_(std::move(stop)),
      dispatch_(dispatch ? std::move(dispatch)
                         : [](std::string_view v) { return kafkagame::FamilyGameStart(v); }),
      failures_(failures ? std::move(failures) : [] { return sql::ConnectionFailuresOnThisThread(); }) {}

std::chrono::milliseconds EventFunc::Backoff(int attempt) {
  auto d = std::chrono::milliseconds(100);
  for (int i = 1; i < attempt && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

kafka::Verdict EventFunc::operator()(const kafka::Message& m) {
  in_flight_->Add(1);
  const uint64_t before = failures_();
  std::pair<bool, base::Error> verdict = dispatch_(m.Value());
  const uint64_t after = failures_();
  in_flight_->Done();
  if (after == before) {
    attempt_ = 0;
    return verdict;
  }
  if (stop_.stop_requested()) {
    // Leave it unmarked: it is delivered again after the restart.
    attempt_ = 0;
    return kafka::Verdict(false, verdict.second);
  }
  return kafka::Verdict::RetryAfter(Backoff(++attempt_), verdict.second);
}

std::optional<std::string> RoomOf(std::string_view value) {
  kafkagame::Event event;
  if (kafkagame::DecodeEvent(value, &event)) return std::nullopt;
  auto uuid = event.find("uuid");
  if (uuid == event.end()) return std::nullopt;
  return std::move(uuid->second);
}

base::Result<int> LanesSetting(const char* value) {
  if (value == nullptr || *value == '\0') return 1;
  std::string_view v(value);
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > kMaxLanes) {
      n = -1;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxLanes) {
    return {1, base::Errorf("roomsub_lanes %q is not a number of lanes from 1 to %d", v, kMaxLanes)};
  }
  return n;
}

}  // namespace roomsub
