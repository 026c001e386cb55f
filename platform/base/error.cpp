/*
 * Implements errors as shared handles to records that are not changed once published and are
 * linked by cause. New, Wrap and WithClass build a fresh record, while failure_class and Is walk
 * the chain from the outermost record inwards.
 */
#include "platform/base/error.h"

#include <string.h>

namespace base {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text, int code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  return Error(std::move(rep));
}

Error Error::Wrap(const Error& cause, std::string text, int code) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  // Wrapping an absent error leaves this false, so cause() returns null and the walks end here.
  rep->cause = static_cast<bool>(cause);
  rep->cause_err = cause;
  return Error(std::move(rep));
}

const std::string& Error::text() const { return rep_ ? rep_->text : EmptyText(); }

int Error::code() const { return rep_ ? rep_->code : 0; }

const Error* Error::cause() const { return rep_ && rep_->cause ? &rep_->cause_err : nullptr; }

FailureClass Error::failure_class() const {
  for (const Error* e = this; e && *e; e = e->cause()) {
    if (e->rep_->failure_class != FailureClass::kNone) return e->rep_->failure_class;
  }
  return FailureClass::kNone;
}

Error Error::WithClass(FailureClass c) const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->failure_class = c;
  // The copy keeps the original as its cause so that Is() still matches
  // sentinels compared by identity.
  rep->cause = true;
  // Replaces the cause copied from the original. Nothing is lost, as the original still links to
  // it: classing B, which wraps A, gives copy, B, A.
  rep->cause_err = *this;
  return Error(std::move(rep));
}

const char* FailureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::kConnection: return "connection";
    case FailureClass::kTransient: return "transient";
    case FailureClass::kPermanent: return "permanent";
    case FailureClass::kNone: break;
  }
  return "none";
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e && *e; e = e->cause()) {
    // Compares record addresses, so two errors made separately with the same text do not match.
    if (e->rep_ == target.rep_) return true;
  }
  // Reached without a match; true only when both errors are absent.
  return !target && !*this;
}

std::string ErrnoText(int e) {
  char buf[256];
  // The GNU strerror_r: returns a static text or one written into buf.
  return std::string(::strerror_r(e, buf, sizeof buf));
}

}  // namespace base
