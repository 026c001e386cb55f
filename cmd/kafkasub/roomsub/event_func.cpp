/*
 * Runs one event at a time through a dispatch function and turns the outcome into a verdict for
 * the consumer loop. Between calls the object remembers a single failed event: while attempt_ is
 * above 0, partition_, offset_ and waiting_since_ describe it, and at 0 their values mean nothing.
 * A call first settles whether that memory still applies, then dispatches, then clears or extends
 * it. Two free helpers read an event's uuid member and parse a lane count.
 */
#include "cmd/kafkasub/roomsub/event_func.h"

#include <algorithm>

#include "internal/handler/kafkagame/event_decode.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"

namespace roomsub {

namespace {

// Takes the event out of the in-flight count on every way out.
class InFlightGuard {
 public:
  explicit InFlightGuard(base::WaitGroup* wg) : wg_(wg) { wg_->Add(1); }
  ~InFlightGuard() { wg_->Done(); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  base::WaitGroup* wg_;
};

}  // namespace

EventFunc::EventFunc(base::WaitGroup* in_flight, std::stop_token stop, Dispatch dispatch, Clock clock)
    : in_flight_(in_flight),
      stop_(std::move(stop)),
      dispatch_(dispatch ? std::move(dispatch) : [](std::string_view v) { return kafkagame::FamilyGameStart(v); }),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point EventFunc::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds EventFunc::Backoff(int attempt) {
  auto d = std::chrono::milliseconds(100);
  // Attempt 5 doubles four times to 1600 ms; attempt 6 reaches 3200 ms and is cut to 3000.
  // Stopping at the cap also keeps a high attempt number from overflowing the duration.
  for (int i = 1; i < attempt && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

kafka::Verdict EventFunc::operator()(const kafka::Message& m) {
  InFlightGuard guard(in_flight_);
  if (attempt_ > 0 && (m.Partition() != partition_ || m.Offset() != offset_)) {
    // Another event: the one that failed was taken from this member.
    attempt_ = 0;
  }
  // A retry keeps what earlier attempts recorded in state_, so it is blanked only for a first
  // attempt.
  if (attempt_ == 0) state_ = kafkagame::Attempt{};
  state_.possibly_handled = m.PossiblyHandled() || attempt_ > 0;
  state_.defer = [&m] {
    kafka::Deferred d = m.Defer();
    return std::function<void(bool)>([d](bool commit) { d.Finish(commit); });
  };
  std::pair<bool, base::Error> verdict;
  {
    kafkagame::AttemptScope scope(&state_);
    verdict = dispatch_(m.Value());
  }
  state_.defer = nullptr;

  if (!verdict.second.retryable()) {
    if (attempt_ > 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - waiting_since_);
      logs::Infof("event %s[%d] offset %d went through the database after %d attempts, %d ms waited", m.Topic(),
                  m.Partition(), m.Offset(), attempt_ + 1, waited.count());
    }
    attempt_ = 0;
    return verdict;
  }
  // Asked only after the dispatch, so a stop does not cut off the event in hand.
  if (stop_.stop_requested()) {
    // Leave it unmarked: it is delivered again after the restart.
    attempt_ = 0;
    return kafka::Verdict(false, verdict.second);
  }
  if (attempt_ == 0) {
    partition_ = m.Partition();
    offset_ = m.Offset();
    waiting_since_ = Now();
  }
  // Counted before the back-off is taken, so the first failure waits Backoff(1), 100 ms.
  ++attempt_;
  const auto backoff = Backoff(attempt_);
  logs::Waringf("event %s[%d] offset %d waits for the database, attempt %d failed (%s): %s; next in %d ms",
                m.Topic(), m.Partition(), m.Offset(), attempt_, base::FailureClassName(verdict.second.failure_class()),
                verdict.second.text(), backoff.count());
  return kafka::Verdict::RetryAfter(backoff, verdict.second);
}

std::optional<std::string> RoomOf(std::string_view value) { return kafkagame::DecodeMember(value, "uuid"); }

base::Result<int> LanesSetting(const char* value) {
  if (value == nullptr || *value == '\0') return 1;
  std::string_view v(value);
  int n = 0;
  for (char c : v) {
    // The bound is tested before the next digit is added, so a long run of digits ends here
    // instead of overflowing int.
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
