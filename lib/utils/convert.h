// Lenient text-to-number conversion. Never fails: where the text is not a
// decimal integer the caller's fallback (or 0) is returned instead.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

namespace utils {

// Strict form: true and *out set when `text` is an optional '+' or '-'
// followed by one or more ASCII digits and nothing else, within the signed
// 64-bit range. On false *out is left as it was.
bool ParseInt64(std::string_view text, int64_t* out);

// The value of `text` in the strict form above, else 0.
int64_t Atoi(std::string_view text);

// As above, but a failed parse yields `fallback`; further values are ignored.
template <std::integral... More>
int64_t Atoi(std::string_view text, int64_t fallback, More... /*ignored*/) {
  int64_t v = 0;
  return ParseInt64(text, &v) ? v : fallback;
}

}  // namespace utils
