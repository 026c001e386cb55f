// What handling an event knows besides its contents: whether it may have
// been handled before, what an earlier attempt did, and how to hand its
// finish on. The per-event function sets it per thread (AttemptScope); the
// handlers read it through CurrentAttempt(), outside a scope a fresh one.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace kafkagame {

// Why an event was passed over (not handled and not to be tried again):
// not JSON at all, JSON of the wrong shape, no `uuid` where its handler
// needs one, a permanent failure of a handler's statement, or transient
// failures that outlasted the retry limit. Dispatch decides the first three.
enum class PassedOver { kNone, kNotJson, kUndecodable, kNoUuid, kPermanent, kRetryLimit };
inline constexpr int kPassedOverReasons = 5;
// "not_json", "undecodable", "no_uuid", "permanent", "retry_limit" ("" for kNone).
std::string_view PassedOverName(PassedOver r);

// Where an attempt's retryable failure happened: most steps are statements
// on the club database, which every event needs; the notice's send needs
// the brokers alone, and so does the hand-over of a dead letter.
enum class FailedStep { kDatabase, kNotice, kDeadLetter };

struct Attempt {
  // Redelivered (below the partition's high watermark when this member got
  // it) or retried after a failure.
  bool possibly_handled = false;
  // Dissolve's notice was delivered in an earlier attempt of this event.
  bool notice_sent = false;
  // Set by the handler that failed: the step of this attempt's failure.
  FailedStep failed_step = FailedStep::kDatabase;
  // When set, hands the event's finish on: the returned function finishes
  // the event (true: its offset may be committed), once, from any thread.
  std::function<std::function<void(bool)>()> defer;
  // Set by dispatch when it drops the event as bad input, with the reason's
  // error (the decoder's, or the missing uuid).
  PassedOver passed_over = PassedOver::kNone;
  base::Error passed_over_error;
};

// The attempt of the event handled on this thread.
Attempt& CurrentAttempt();

// Makes `a` the current attempt of this thread for the scope's life.
class AttemptScope {
 public:
  explicit AttemptScope(Attempt* a);
  ~AttemptScope();
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;

 private:
  Attempt* saved_;
};

}  // namespace kafkagame
