// The service's levelled logger. One process-wide writer exists from program
// initialisation on; every message becomes one line
//   "<prefix><time padded to 26> [<tag>] <qualified caller>(<line>): <message>\n"
// printed at once to standard output, or (savefile on) queued for a writer
// thread that appends it to "<dir>/<file>-YYYY-MM-DD.log", the day being the
// one at which the writer takes the line.
//
// Levels: 0 "ERR" (Error, Errorf), 1 "WRN" (Waringf), 2 "INF" (Info, Infof,
// the default), 3 "DBG" (Debugf). A message of level n is written when the
// current level is n or more; a message below the gate costs one comparison
// and formats nothing. Nothing here reports a failure to the caller.
//
// The calling function and line are captured at the call site:
//   logs::Errorf("GetOnePreauth sql: %s err:%v", sql, err);
//   logs::Info("consumer started", n);
// All operations are thread-safe; Init may run while other threads log, and
// each line sees either the old or the new settings as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "platform/base/format.h"

namespace logs {

// Where a log call was written: the enclosing function's compiler-given name
// and the source line.
struct Caller {
  const char* function = "";
  uint32_t line = 0;
};

#if defined(__cpp_lib_source_location)
#define LOGS_CALLER_PARAM std::source_location loc_ = std::source_location::current()
#define LOGS_CALLER_VALUE \
  ::logs::Caller { loc_.function_name(), loc_.line() }
#else
#define LOGS_CALLER_PARAM const char *fn_ = __builtin_FUNCTION(), unsigned ln_ = __builtin_LINE()
#define LOGS_CALLER_VALUE \
  ::logs::Caller { fn_, ln_ }
#endif

// A format text together with the place it was written. Converts implicitly
// from anything text-like, so callers pass a plain literal and the default
// argument names the caller.
struct Format {
  std::string_view text;
  Caller caller;

  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(const S& s,
                                                                    LOGS_CALLER_PARAM)  // NOLINT: implicit on purpose
      : text(s), caller(LOGS_CALLER_VALUE) {}
};

// The first operand of Error/Info together with the place it was written
// (a value of any formattable type, referred to for the length of the call).
struct FirstValue {
  base::fmt_detail::Arg arg;
  Caller caller;

  template <class T>
  FirstValue(const T& v, LOGS_CALLER_PARAM)  // NOLINT: implicit on purpose
      : arg(base::fmt_detail::MakeArg(v)), caller(LOGS_CALLER_VALUE) {}
};

namespace detail {

// The current level, read by every gate.
extern std::atomic<int64_t> g_level;

inline bool Enabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }

// Forms the line for a message that passed its gate and hands it on. The
// level is checked again against the settings the line is formed with. The
// message is the filled format (EmitFormat) or the values one after another
// (EmitArgs), written straight into the line.
void Emit(int level, const Caller& caller, const std::string& message);
void EmitFormat(int level, const Caller& caller, std::string_view format, const base::fmt_detail::Arg* args, size_t n);
void EmitArgs(int level, const Caller& caller, const base::fmt_detail::Arg* args, size_t n);

template <class... Args>
void EmitF(int level, const Caller& caller, std::string_view format, const Args&... args) {
  const base::fmt_detail::Arg a[] = {base::fmt_detail::MakeArg(args)...,
                                     base::fmt_detail::Arg{nullptr, nullptr, false}};
  EmitFormat(level, caller, format, a, sizeof...(Args));
}

// "models::GetOnePreauth" from a compiler-given function name such as
// "base::Result<int> models::GetOnePreauth(const string&)".
std::string QualifiedName(std::string_view function_name);

// "2021/01/05 14:15:35.1234" for the local time of `t`.
std::string TimeText(std::chrono::system_clock::time_point t);

// "ERR", "WRN", "INF", "DBG", "TRC" or "unknown".
const char* Tag(int level);

}  // namespace detail

// The clock read for line time stamps and by the writer thread when it
// takes a line (which picks the day's file).
using ClockFn = std::chrono::system_clock::time_point (*)();

// Settings of the writer beyond the four of Init. They are replaced with the
// others, as one unit; an Init that is given none keeps them.
struct Options {
  ClockFn clock = nullptr;  // null: the system clock
};

// Replaces dir, file, level and savefile. The first Init starts the writer
// thread. The prefix and the options keep their values.
void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile);
// As above; when `prefix` is not empty the prefix becomes "[<first>] ".
void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::initializer_list<std::string_view> prefix);
// As above, and `options` replace the options in force.
void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::initializer_list<std::string_view> prefix, const Options& options);

template <class... Args>
void Errorf(Format fmt, const Args&... args) {
  if (!detail::Enabled(0)) return;
  detail::EmitF(0, fmt.caller, fmt.text, args...);
}

template <class... Args>
void Waringf(Format fmt, const Args&... args) {
  if (!detail::Enabled(1)) return;
  detail::EmitF(1, fmt.caller, fmt.text, args...);
}

template <class... Args>
void Infof(Format fmt, const Args&... args) {
  if (!detail::Enabled(2)) return;
  detail::EmitF(2, fmt.caller, fmt.text, args...);
}

template <class... Args>
void Debugf(Format fmt, const Args&... args) {
  if (!detail::Enabled(3)) return;
  detail::EmitF(3, fmt.caller, fmt.text, args...);
}

// The values in default form, a blank between two neighbours when neither is a text.
template <class... Args>
void Error(FirstValue first, const Args&... rest) {
  if (!detail::Enabled(0)) return;
  const base::fmt_detail::Arg a[] = {first.arg, base::fmt_detail::MakeArg(rest)...,
                                     base::fmt_detail::Arg{nullptr, nullptr, false}};
  detail::EmitArgs(0, first.caller, a, sizeof...(Args) + 1);
}
inline void Error(LOGS_CALLER_PARAM) {
  if (!detail::Enabled(0)) return;
  detail::Emit(0, LOGS_CALLER_VALUE, std::string());
}

template <class... Args>
void Info(FirstValue first, const Args&... rest) {
  if (!detail::Enabled(2)) return;
  const base::fmt_detail::Arg a[] = {first.arg, base::fmt_detail::MakeArg(rest)...,
                                     base::fmt_detail::Arg{nullptr, nullptr, false}};
  detail::EmitArgs(2, first.caller, a, sizeof...(Args) + 1);
}
inline void Info(LOGS_CALLER_PARAM) {
  if (!detail::Enabled(2)) return;
  detail::Emit(2, LOGS_CALLER_VALUE, std::string());
}

}  // namespace logs

#undef LOGS_CALLER_PARAM
#undef LOGS_CALLER_VALUE
