#include "cmd/kafkasub/roomsub/event_func.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/handler/kafkagame/event_decode.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/hostport.h"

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
  for (int i = 1; i < attempt && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

const RetryState* EventFunc::OutageProbe(int32_t partition, std::chrono::steady_clock::time_point now) const {
  const RetryState* probe = nullptr;
  for (const auto& [p, state] : waiting_) {
    if (p == partition || state.last_class != base::FailureClass::kConnection ||
        state.last_step != kafkagame::FailedStep::kDatabase || now > state.next_attempt + kProbeGrace) {
      continue;
    }
    if (probe == nullptr || state.next_attempt > probe->next_attempt) probe = &state;
  }
  return probe;
}

kafka::Verdict EventFunc::operator()(const kafka::Message& m) {
  InFlightGuard guard(in_flight_);
  const auto now = Now();
  if (const RetryState* probe = OutageProbe(m.Partition(), now)) {
    // The database is gone for every room: this event waits behind the
    // probe of another partition, without a statement or a line, and comes
    // back just after the probe's next attempt.
    return kafka::Verdict::RetryAfter(
        std::max(kHeldRecheck, std::chrono::duration_cast<std::chrono::milliseconds>(probe->next_attempt - now) +
                                   kHeldRecheck));
  }
  auto it = waiting_.find(m.Partition());
  if (it != waiting_.end() && it->second.offset != m.Offset()) {
    // Another event of the partition: the one that failed was taken from
    // this member (or finished elsewhere) meanwhile.
    waiting_.erase(it);
    it = waiting_.end();
  }
  RetryState* state = it == waiting_.end() ? nullptr : &it->second;
  kafkagame::Attempt attempt;
  attempt.possibly_handled = m.PossiblyHandled() || state != nullptr;
  attempt.notice_sent = state != nullptr && state->notice_sent;
  attempt.defer = [&m] {
    kafka::Deferred d = m.Defer();
    return std::function<void(bool)>([d](bool commit) { d.Finish(commit); });
  };
  std::pair<bool, base::Error> verdict;
  {
    kafkagame::AttemptScope scope(&attempt);
    verdict = dispatch_(m.Value());
  }

  if (!verdict.second.retryable()) {
    if (state != nullptr) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - state->first_failure);
      logs::Infof("event %s[%d] offset %d went through the database after %d attempts, %d ms waited", m.Topic(),
                  m.Partition(), m.Offset(), state->failures + 1, waited.count());
      waiting_.erase(m.Partition());
    }
    return verdict;
  }
  if (stop_.stop_requested()) {
    // Leave it unmarked: it is delivered again after the restart.
    waiting_.erase(m.Partition());
    return kafka::Verdict(false, verdict.second);
  }
  if (state == nullptr) {
    state = &waiting_[m.Partition()];
    state->offset = m.Offset();
    state->first_failure = Now();
  }
  ++state->failures;
  state->last_class = verdict.second.failure_class();
  state->last_step = attempt.failed_step;
  state->notice_sent = attempt.notice_sent;
  const auto backoff = Backoff(state->failures);
  state->next_attempt = Now() + backoff;
  const char* waits_for = state->last_step == kafkagame::FailedStep::kNotice ? "its notice" : "the database";
  logs::Waringf("event %s[%d] offset %d waits for %s, attempt %d failed (%s): %s; next in %d ms", m.Topic(),
                m.Partition(), m.Offset(), waits_for, state->failures, base::FailureClassName(state->last_class),
                verdict.second.text(), backoff.count());
  kafka::Verdict v = kafka::Verdict::RetryAfter(backoff, verdict.second);
  // The database gone is gone for every room: with lanes, all of them wait
  // behind this event, which probes it. A lock conflict (transient) or a
  // notice stays this room's own.
  v.hold_all = state->last_class == base::FailureClass::kConnection &&
               state->last_step == kafkagame::FailedStep::kDatabase;
  return v;
}

bool DatabaseListens(const std::string& host, std::chrono::milliseconds timeout) {
  base::HostPortOptions rules;
  rules.default_port = 3306;
  rules.default_host = "127.0.0.1";
  rules.many_colons = base::HostPortOptions::ManyColons::kBareIpv6;
  auto hp = base::SplitHostPort(host, rules);
  if (hp.err) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.value.port);
  if (::getaddrinfo(hp.value.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool listens = false;
  for (addrinfo* a = found; a != nullptr && !listens; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      listens = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      listens = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listens;
}

std::optional<std::string> RoomOf(std::string_view value) { return kafkagame::DecodeMember(value, "uuid"); }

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
    return {1, base::Errorf("roomsub_lanes %q is not a number of lanes from 1 to %d; running with 1 lane", v,
                            kMaxLanes)};
  }
  return n;
}

}  // namespace roomsub
