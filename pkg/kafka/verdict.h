// What a per-event function asks of the consumer loop about one message.
#pragma once

#include <chrono>
#include <utility>

#include "platform/base/error.h"

namespace kafka {

// {true, err}: mark the message; {false, err}: do not, go on; RetryAfter(d):
// do not, hand it over again after the back-off d (its partition paused
// meanwhile). The loop logs a present err in every case.
struct Verdict {
  bool commit = false;
  base::Error err;
  std::chrono::milliseconds retry_after{0};
  // With a retry and lanes: what failed is needed by every message (the
  // database gone), so every lane waits behind this one's back-off (Lanes).
  bool hold_all = false;

  Verdict() = default;
  // Implicit, so that a handler may return `{ok, err}` or a record's pair.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Verdict(bool commit_flag, base::Error e = {}) : commit(commit_flag), err(std::move(e)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Verdict(std::pair<bool, base::Error> p) : commit(p.first), err(std::move(p.second)) {}
  static Verdict RetryAfter(std::chrono::milliseconds backoff, base::Error e = {}) {
    Verdict v(false, std::move(e));
    v.retry_after = backoff < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : backoff;
    return v;
  }
};

}  // namespace kafka
