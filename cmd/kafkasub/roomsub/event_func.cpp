/*
 * Handles one consumed Kafka message per call and decides whether it is committed, retried after a
 * back-off or passed over. A call first checks whether another partition is probing a database
 * outage, then looks up what earlier attempts at this event left behind, dispatches the value and
 * sorts the outcome by its failure class. The per-partition map of waiting events links the calls:
 * failures fill it, and success, a stop or a finished pass-over clears the entry. The rest builds
 * dead letters, checks whether the database port answers and parses the settings, where a bad
 * value gives a usable default along with an error.
 */
#include "cmd/kafkasub/roomsub/event_func.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "cmd/kafkasub/roomsub/build_info.h"
#include "internal/handler/kafkagame/event_decode.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/hostport.h"
#include "platform/base/number.h"
#include "platform/base/setting.h"
#include "platform/metrics/metrics.h"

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

// The dead letters the topic acknowledged, by reason; never destroyed.
metrics::Counter& DeadLettered(kafkagame::PassedOver reason) {
  // Initialised once even if several threads arrive together. Every reason's counter is resolved
  // here, so later calls only index the array.
  static std::array<metrics::Counter*, kafkagame::kPassedOverReasons>* const cells = [] {
    auto* family = new metrics::CounterFamily(
        "roomsub_events_dead_lettered_total",
        "Events passed over and acknowledged by the dead-letter topic, by reason (not_json, undecodable, no_uuid, "
        "permanent, retry_limit).",
        {"reason"});
    auto* out = new std::array<metrics::Counter*, kafkagame::kPassedOverReasons>();
    // Reasons count from 1 while cells count from 0, hence the +1 here and the -1 in the lookup
    // below; a reason of value 0 has no cell.
    for (int r = 0; r < kafkagame::kPassedOverReasons; ++r) {
      (*out)[r] = &family->With({std::string(kafkagame::PassedOverName(static_cast<kafkagame::PassedOver>(r + 1)))});
    }
    return out;
  }();
  return *(*cells)[static_cast<int>(reason) - 1];
}

// The longest prefix of `text` of at most `max` bytes that does not end
// inside a UTF-8 sequence.
std::string_view Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte dropped, and it exists because the text is longer than max. While it
  // is a continuation byte (10xxxxxx) the cut would split a character, so n moves back. With
  // two-byte characters and max 1023, byte 1023 is a continuation byte and 1022 bytes are kept.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// `text` for one log line: control bytes and the backslash escaped as \xNN,
// so that a value with line breaks stays on its line.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a literal \x0a in the value prints as \x5cx0a and
    // cannot be mistaken for an escaped line break. Bytes from 0x80 up pass through, which keeps
    // UTF-8 readable.
    if (b < 0x20 || b == 0x7f || c == '\\') {
      out += base::Sprintf("\\x%02x", static_cast<unsigned>(b));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr size_t kErrorHeaderBytes = 1024;
// Counted before escaping: 256 control bytes print as 1024 characters.
constexpr size_t kLineValueBytes = 256;

}  // namespace

// Looking up one reason builds the counters of all of them, so which one is named here does not
// matter.
void InitDeadLetterMetrics() { (void)DeadLettered(kafkagame::PassedOver::kNotJson); }

kafka::DeadLetter MakeDeadLetter(const kafka::Message& m, kafkagame::PassedOver reason, const base::Error& why,
                                 int attempts) {
  kafka::DeadLetter d;
  // A message without a key leaves the letter's key unset, which differs from an empty key. Key
  // and value are copied into strings of the letter's own.
  if (m.HasKey()) d.key = std::string(m.Key());
  d.value = std::string(m.Value());
  d.headers = {
      {"roomsub.reason", std::string(kafkagame::PassedOverName(reason))},
      {"roomsub.error", std::string(Cut(why.text(), kErrorHeaderBytes))},
      {"roomsub.topic", std::string(m.Topic())},
      {"roomsub.partition", std::to_string(m.Partition())},
      {"roomsub.offset", std::to_string(m.Offset())},
      {"roomsub.timestamp", std::to_string(m.Timestamp())},
      {"roomsub.attempts", std::to_string(attempts)},
      {"roomsub.version", kVersion},
  };
  return d;
}

EventFunc::EventFunc(base::WaitGroup* in_flight, std::stop_token stop, Dispatch dispatch, Clock clock,
                     DeadLetterRoute route)
    : in_flight_(in_flight),
      stop_(std::move(stop)),
      dispatch_(dispatch ? std::move(dispatch) : [](std::string_view v) { return kafkagame::FamilyGameStart(v); }),
      clock_(std::move(clock)),
      route_(std::move(route)) {}

std::chrono::steady_clock::time_point EventFunc::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds EventFunc::Backoff(int attempt) {
  auto d = std::chrono::milliseconds(100);
  // Attempts 1 to 5 give 100, 200, 400, 800 and 1600 ms; the sixth reaches 3200 and is cut to
  // 3000. The loop stops at the cap, so a large attempt number cannot overflow the duration.
  for (int i = 1; i < attempt && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

const RetryState* EventFunc::OutageProbe(int32_t partition, std::chrono::steady_clock::time_point now) const {
  const RetryState* probe = nullptr;
  for (const auto& [p, state] : waiting_) {
    // The event's own partition is skipped, or the probe would be held behind itself and never
    // reach the database again.
    if (p == partition || state.last_class != base::FailureClass::kConnection ||
        state.last_step != kafkagame::FailedStep::kDatabase || now > state.next_attempt + kProbeGrace) {
      continue;
    }
    // Of several probes the one due last wins, so a held event comes back after all of them were
    // due. The pointer refers into waiting_ and is good only until that entry is erased.
    if (probe == nullptr || state.next_attempt > probe->next_attempt) probe = &state;
  }
  return probe;
}

kafka::Verdict EventFunc::operator()(const kafka::Message& m) {
  // Taken before any return, so held events and a dispatch that throws also leave the count
  // balanced.
  InFlightGuard guard(in_flight_);
  const auto now = Now();
  // With a probe due at 100 ms and this event arriving at 30 ms, the wait is 70 + 100 = 170 ms.
  // For a probe already overdue the difference is negative, and the maximum keeps the wait at 100
  // ms.
  if (const RetryState* probe = OutageProbe(m.Partition(), now)) {
    // The database is gone for every room: this event waits behind the
    // probe of another partition, without a statement or a line, and comes
    // back just after the probe's next attempt.
    return kafka::Verdict::RetryAfter(std::max(
        kHeldRecheck, std::chrono::duration_cast<std::chrono::milliseconds>(probe->next_attempt - now) + kHeldRecheck));
  }
  auto it = waiting_.find(m.Partition());
  if (it != waiting_.end() && it->second.offset != m.Offset()) {
    // Another event of the partition: the one that failed was taken from
    // this member (or finished elsewhere) meanwhile.
    waiting_.erase(it);
    it = waiting_.end();
  }
  // Null means no failed attempt of this event is remembered. The pointer stays valid through the
  // dispatch because map entries do not move; it dangles once the partition's entry is erased.
  RetryState* state = it == waiting_.end() ? nullptr : &it->second;
  if (state != nullptr && state->dead_letter != kafkagame::PassedOver::kNone) {
    // Passed over already; only its dead letter is still to be handed over.
    return PassOver(m, state->dead_letter, state->dead_letter_error, state->dead_letter_attempts,
                    kafka::Verdict(false, base::Error()));
  }
  kafkagame::Attempt attempt;
  // An earlier attempt may have done part of its work before it failed, so any retry counts as
  // possibly handled even if the message itself does not say so.
  attempt.possibly_handled = m.PossiblyHandled() || state != nullptr;
  attempt.notice_sent = state != nullptr && state->notice_sent;
  // The lambda refers to m and may only be called during this call. The function it returns holds
  // its own copy of the Deferred and does not need m.
  attempt.defer = [&m] {
    kafka::Deferred d = m.Defer();
    return std::function<void(bool)>([d](bool commit) { d.Finish(commit); });
  };
  std::pair<bool, base::Error> verdict;
  {
    // Makes the attempt reachable through kafkagame::CurrentAttempt() while the handler runs; what
    // the handler noted there is read after the scope has closed.
    kafkagame::AttemptScope scope(&attempt);
    verdict = dispatch_(m.Value());
  }

  // Success comes through here too, as do permanent and unclassified errors; only connection-level
  // and transient failures go on below.
  if (!verdict.second.retryable()) {
    kafkagame::PassedOver reason = attempt.passed_over;
    base::Error why = attempt.passed_over_error;
    // A reason set during the dispatch takes precedence over this one.
    if (reason == kafkagame::PassedOver::kNone && !verdict.first && verdict.second) {
      // A handler's statement that failed for good: trying again gives the
      // same answer.
      reason = kafkagame::PassedOver::kPermanent;
      why = verdict.second;
    }
    // The stored failures plus the attempt just made: an event that failed 7 times and is now
    // settled counts 8.
    const int attempts = (state != nullptr ? state->failures : 0) + 1;
    if (reason != kafkagame::PassedOver::kNone) return PassOver(m, reason, why, attempts, verdict);
    if (state != nullptr) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - state->first_failure);
      logs::Infof("event %s[%d] offset %d went through the database after %d attempts, %d ms waited", m.Topic(),
                  m.Partition(), m.Offset(), state->failures + 1, waited.count());
      // Comes after the log line, which still reads the entry through state.
      waiting_.erase(m.Partition());
    }
    return verdict;
  }
  // Checked only after a retryable failure, so an event that succeeds or is passed over during a
  // stop is still concluded normally.
  if (stop_.stop_requested()) {
    // Leave it unmarked: it is delivered again after the restart.
    waiting_.erase(m.Partition());
    return kafka::Verdict(false, verdict.second);
  }
  if (state == nullptr) {
    // Entries for failed handling start here, at the first retryable failure. first_failure is
    // therefore the time that attempt ended, and the waiting time logged later runs from there.
    state = &waiting_[m.Partition()];
    state->offset = m.Offset();
    state->first_failure = Now();
  }
  ++state->failures;
  state->last_class = verdict.second.failure_class();
  state->last_step = attempt.failed_step;
  // A plain assignment is enough, since the attempt started out with the stored flag.
  state->notice_sent = attempt.notice_sent;
  // Only lock conflicts count against the retry limit; an outage (or a
  // notice the brokers did not take) is waited out however long it lasts.
  if (state->last_class == base::FailureClass::kTransient) {
    // Only the first failure of a streak sets the time. With a 5 s limit, conflicts at 0 and 3 s,
    // an outage at 4 s and conflicts from 7 s on, the limit is reached at 12 s, not at 5 s.
    if (!state->transient_since) state->transient_since = Now();
  } else {
    state->transient_since.reset();
  }
  // The limit is tested only when an attempt has failed, so the event is passed over at the first
  // failure at or after it. Failing once a second with a limit of 5 s, that is the sixth attempt.
  if (route_.send && route_.retry_limit.count() > 0 && state->transient_since &&
      Now() - *state->transient_since >= route_.retry_limit) {
    return PassOver(
        m, kafkagame::PassedOver::kRetryLimit,
        base::Errorf("failing for %d s (retry limit %d s): %s",
                     std::chrono::duration_cast<std::chrono::seconds>(Now() - *state->transient_since).count(),
                     static_cast<int64_t>(route_.retry_limit.count()), verdict.second.text()),
        state->failures, kafka::Verdict(false, verdict.second));
  }
  const auto backoff = Backoff(state->failures);
  // OutageProbe() reads this time from calls for other partitions, both to compute their wait and
  // to tell when the probe has lapsed.
  state->next_attempt = Now() + backoff;
  const char* waits_for = state->last_step == kafkagame::FailedStep::kNotice ? "its notice" : "the database";
  logs::Waringf("event %s[%d] offset %d waits for %s, attempt %d failed (%s): %s; next in %d ms", m.Topic(),
                m.Partition(), m.Offset(), waits_for, state->failures, base::FailureClassName(state->last_class),
                verdict.second.text(), backoff.count());
  kafka::Verdict v = kafka::Verdict::RetryAfter(backoff, verdict.second);
  // The database gone is gone for every room: with lanes, all of them wait
  // behind this event, which probes it. A lock conflict (transient) or a
  // notice stays this room's own.
  v.hold_all =
      state->last_class == base::FailureClass::kConnection && state->last_step == kafkagame::FailedStep::kDatabase;
  return v;
}

// The given verdict is returned once the event is dropped or its letter handed over; if the
// hand-over fails, a retry verdict replaces it. `why` may refer to the error stored in this
// partition's entry, so the entry must not be erased before the last use of `why`.
kafka::Verdict EventFunc::PassOver(const kafka::Message& m, kafkagame::PassedOver reason, const base::Error& why,
                                   int attempts, kafka::Verdict verdict) {
  const std::string_view value = Cut(m.Value(), kLineValueBytes);
  const std::string error = Printable(Cut(why.text(), kErrorHeaderBytes));
  if (!route_.send) {
    logs::Waringf("event %s[%d] offset %d passed over (%s), dropped: %s; value (%d bytes): %s", m.Topic(),
                  m.Partition(), m.Offset(), kafkagame::PassedOverName(reason), error,
                  static_cast<int64_t>(m.Value().size()), Printable(value));
    waiting_.erase(m.Partition());
    return verdict;
  }
  // The event finishes once the topic has its dead letter; the loop then
  // ignores the verdict's commit flag.
  kafka::Deferred finish = m.Defer();
  base::Error err = route_.send(MakeDeadLetter(m, reason, why, attempts), [finish, reason] {
    DeadLettered(reason).Inc();
    finish.Finish(true);
  });
  if (!err) {
    logs::Waringf("event %s[%d] offset %d passed over (%s), sent to dead-letter topic %s: %s; value (%d bytes): %s",
                  m.Topic(), m.Partition(), m.Offset(), kafkagame::PassedOverName(reason), route_.topic, error,
                  static_cast<int64_t>(m.Value().size()), Printable(value));
    waiting_.erase(m.Partition());
    return verdict;
  }
  // The dead-letter topic cannot be reached: a connection-level failure of
  // this event, waited out (never counted against the retry limit) with
  // the partition's commit held below it.
  RetryState* state = &waiting_[m.Partition()];
  // A new entry has offset -1 and is set up here. On a repeated hand-over the offset matches, so
  // the reset is skipped; it would otherwise wipe the stored error that `why` refers to.
  if (state->offset != m.Offset()) {
    *state = RetryState{};
    state->offset = m.Offset();
    state->first_failure = Now();
  }
  // A reason other than kNone makes the next call for this event come straight back here without
  // dispatching it.
  state->dead_letter = reason;
  state->dead_letter_error = why;
  state->dead_letter_attempts = attempts;
  // Counted apart from the handling failures, so the back-off for the topic starts at 100 ms and
  // the letter's attempts header stays unchanged.
  ++state->dead_letter_failures;
  state->last_class = base::FailureClass::kConnection;
  state->last_step = kafkagame::FailedStep::kDeadLetter;  // not the database's outage
  const auto backoff = Backoff(state->dead_letter_failures);
  state->next_attempt = Now() + backoff;
  logs::Waringf(
      "event %s[%d] offset %d waits for the dead-letter topic %s, attempt %d failed (connection): %s; "
      "next in %d ms",
      m.Topic(), m.Partition(), m.Offset(), route_.topic, state->dead_letter_failures, err.text(), backoff.count());
  return kafka::Verdict::RetryAfter(backoff, err);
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
    // Non-blocking, so that connect returns at once and the wait is left to poll with its timeout.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      listens = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also makes the socket writable, so poll alone proves nothing;
      // SO_ERROR is 0 only if the connection was made. A timeout makes poll return 0, which counts
      // as not listening.
      listens = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listens;
}

// A null uuid in a decodable event gives an empty string, whereas a missing uuid or an undecodable
// value gives no room.
std::optional<std::string> RoomOf(std::string_view value) { return kafkagame::DecodeMember(value, "uuid"); }

base::Result<int> LanesSetting(const char* value) {
  if (value == nullptr || *value == '\0') return 1;
  std::string_view v(value);
  int n = 0;
  for (char c : v) {
    // Testing n before the multiplication keeps it at 64 * 10 + 9 = 649 at most, so a long run of
    // digits cannot overflow. A value such as 65 leaves the loop intact and is caught by the range
    // check below.
    if (c < '0' || c > '9' || n > kMaxLanes) {
      n = -1;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxLanes) {
    return {1,
            base::Errorf("roomsub_lanes %q is not a number of lanes from 1 to %d; running with 1 lane", v, kMaxLanes)};
  }
  return n;
}

base::Result<std::string> DeadLetterTopicSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::string();
  std::string_view v(value);
  // The empty name was dealt with above, so only the upper length is checked. The explicit
  // character ranges do not depend on the locale, and each byte of a multi-byte character fails
  // them.
  bool valid = v.size() <= 249 && v != "." && v != "..";
  for (char c : v) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-');
  }
  if (!valid) {
    return {std::string(), base::BadSetting("roomsub_dead_letter_topic", v,
                                            "is not a Kafka topic name (1 to 249 of a-z A-Z 0-9 . _ -)",
                                            "running without a dead-letter topic")};
  }
  return std::string(v);
}

base::Result<int64_t> RetryLimitSetting(const char* value) {
  if (value == nullptr || *value == '\0') return int64_t{0};
  uint64_t n = 0;
  // Zero is refused when written out, because 0 is the value that stands for no limit. The upper
  // bound also keeps the conversion to int64_t exact.
  if (!base::ParseInt(value, &n, {.sign = false}) || n == 0 || n > 1000000000) {
    return {int64_t{0},
            base::BadSetting("roomsub_retry_limit_seconds", value,
                             "is not a whole number of seconds from 1 to 1000000000", "retrying without a limit")};
  }
  return static_cast<int64_t>(n);
}

}  // namespace roomsub
