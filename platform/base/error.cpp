#include "platform/base/error.h"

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
  rep->cause = static_cast<bool>(cause);
  rep->cause_err = cause;
  return Error(std::move(rep));
}

const std::string& Error::text() const { return rep_ ? rep_->text : EmptyText(); }

int Error::code() const { return rep_ ? rep_->code : 0; }

const Error* Error::cause() const { return rep_ && rep_->cause ? &rep_->cause_err : nullptr; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e && *e; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return !target && !*this;
}

}  // namespace base
