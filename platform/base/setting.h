// Settings from the environment, read by one rule: an unset or empty
// variable gives the default; a value that cannot be read gives the default
// too, with an error whose text names the variable, the value and what is
// used instead. The caller decides where that text goes (a log line, a
// check's list of problems). Thread-safe as getenv is (no setenv meanwhile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> Setting(const char* name);

// The error of the one rule: `<name> "<value>" <problem>; <instead>`, for
// example `roomsub_db_timeout_seconds "abc" is not a whole number of seconds
// from 0 to 86400; using 30`.
Error BadSetting(std::string_view name, std::string_view value, std::string_view problem, std::string_view instead);

// A whole number (ASCII digits, no sign, no blanks) from `min` to `max`.
// nullopt value: `fallback`, no error. A value outside that form or range:
// `fallback` and BadSetting(name, value, "is not <what> from <min> to <max>",
// "using <fallback>").
Result<int64_t> IntSetting(std::string_view name, const std::optional<std::string>& value, int64_t min, int64_t max,
                           int64_t fallback, std::string_view what);

}  // namespace base
