/*
 * Reading and checking are separate steps: Setting copies a variable out of the environment, and
 * IntSetting judges whatever optional it is handed without touching the environment.
 */
#include "platform/base/setting.h"

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/number.h"

namespace base {

std::optional<std::string> Setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Error BadSetting(std::string_view name, std::string_view value, std::string_view problem, std::string_view instead) {
  return Errorf("%s %q %s; %s", name, value, problem, instead);
}

Result<int64_t> IntSetting(std::string_view name, const std::optional<std::string>& value, int64_t min, int64_t max,
                           int64_t fallback, std::string_view what) {
  if (!value) return fallback;
  int64_t n = 0;
  // ParseInt runs first, so the bounds are compared only with a parsed n: "86401" parses but
  // exceeds a max of 86400.
  if (!ParseInt(*value, &n, {.sign = false}) || n < min || n > max) {
    return {fallback, BadSetting(name, *value, Sprintf("is not %s from %d to %d", what, min, max),
                                 Sprintf("using %d", fallback))};
  }
  return n;
}

}  // namespace base
