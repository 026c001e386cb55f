#include "cmd/kafkasub/roomsub/event_func.h"

#include <algorithm>

#include "internal/handler/kafkagame/kafkagame.h"
#include "pkg/dbx/dbx.h"

namespace roomsub {

EventFunc::EventFunc(base::WaitGroup* in_flight, std::stop_token stop,
                     std::function<std::pair<bool, base::Error>(std::string_view)> dispatch,
                     std::function<uint64_t()> failures)
    : in_flight_(in_flight),
      stop_(std::move(stop)),
      dispatch_(dispatch ? std::move(dispatch)
                         : [](std::string_view v) { return kafkagame::FamilyGameStart(v); }),
      failures_(failures ? std::move(failures) : [] { return dbx::ConnectionFailures(); }) {}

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
  ++attempt_;
  return kafka::Verdict::RetryAfter(Backoff(attempt_), verdict.second);
}

}  // namespace roomsub
