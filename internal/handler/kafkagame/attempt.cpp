/*
 * Keeps one current-attempt pointer per thread. A scope saves the previous pointer and restores it
 * on exit, so nested scopes must end in reverse order, on the thread that opened them.
 */
#include "internal/handler/kafkagame/attempt.h"

namespace kafkagame {
namespace {
thread_local Attempt* t_current = nullptr;
}  // namespace

Attempt& CurrentAttempt() {
  if (t_current != nullptr) return *t_current;
  // No scope: a fresh attempt each time, so nothing leaks between events.
  thread_local Attempt fresh;
  // A reference from an earlier call outside a scope names this same object and is reset too.
  fresh = Attempt{};
  return fresh;
}

std::string_view PassedOverName(PassedOver r) {
  switch (r) {
    case PassedOver::kNotJson: return "not_json";
    case PassedOver::kUndecodable: return "undecodable";
    case PassedOver::kNoUuid: return "no_uuid";
    case PassedOver::kPermanent: return "permanent";
    case PassedOver::kRetryLimit: return "retry_limit";
    case PassedOver::kNone: break;
  }
  return "";
}

AttemptScope::AttemptScope(Attempt* a) : saved_(t_current) { t_current = a; }
AttemptScope::~AttemptScope() { t_current = saved_; }

}  // namespace kafkagame
