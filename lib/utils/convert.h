// Lenient text-to-number conversion. Never fails: where the text is not a
// decimal integer the caller's fallback (or 0) is returned instead.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "platform/base/number.h"

namespace utils {

// The value of `text` when it is an optional '+' or '-' followed by one or
// more ASCII digits and nothing else, within the signed 64-bit range
// (base::ParseInt), else 0.
int64_t Atoi(std::string_view text);

// As above, but a failed parse yields `fallback`; further values are ignored.
template <std::integral... More>
int64_t Atoi(std::string_view text, int64_t fallback, More... /*ignored*/) {
  int64_t v = 0;
  return base::ParseInt(text, &v) ? v : fallback;
}

}  // namespace utils
