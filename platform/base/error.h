// Error values for the whole tree. An absent error is a null handle, so
// passing and testing success costs one pointer compare. A present error
// carries the text the system prints, an optional numeric code (for example
// a server's error number) and an optional cause. Errors are immutable and
// cheap to copy; they are safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// How a failure bears on a retry, decided where the failure happened and
// carried with the error to where the retry is decided.
enum class FailureClass {
  kNone,        // no class given (also the class of an absent error)
  kConnection,  // unreachable, lost or gone: the operation may or may not have taken effect
  kTransient,   // deadlock, lock-wait time-out: it did not take effect; trying again can succeed
  kPermanent,   // anything else: trying again gives the same answer
};
// "none", "connection", "transient", "permanent": the label form.
const char* FailureClassName(FailureClass c);

class [[nodiscard]] Error {
 public:
  Error() = default;  // absent

  // A present error with the given text.
  static Error New(std::string text, int code = 0);
  // A present error whose text is `text`, remembering `cause` for Is().
  static Error Wrap(const Error& cause, std::string text, int code = 0);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty when absent.
  const std::string& text() const;
  int code() const;
  // The wrapped error, or null.
  const Error* cause() const;
  // The failure class: the one given to WithClass, else the cause's, else kNone.
  FailureClass failure_class() const;
  // True for kConnection and kTransient: the operation is worth trying again.
  bool retryable() const {
    FailureClass c = failure_class();
    return c == FailureClass::kConnection || c == FailureClass::kTransient;
  }
  // A copy of this error carrying `c`; an absent error stays absent.
  Error WithClass(FailureClass c) const;

  // True when this error is `target` or wraps it (identity of the value made
  // by New/Wrap, not equality of texts). Use with sentinel errors.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  int code = 0;
  FailureClass failure_class = FailureClass::kNone;
  bool cause = false;
  Error cause_err;
};

// The text of the errno value `e`, as strerror gives it; unlike strerror, safe
// to call from any thread.
std::string ErrnoText(int e);

// A value together with an error, for operations that return both.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

}  // namespace base
