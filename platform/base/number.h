// Strict decimal integer texts: the whole text or nothing; no blanks, no
// separators, no base prefix, no digits other than ASCII ones. One parser
// serves every caller; the options say which texts a caller accepts.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

struct IntOptions {
  // A leading '+' or '-' is accepted. With an unsigned result a '-' fails
  // (even before zero).
  bool sign = true;
};

// One or more ASCII digits, after an optional sign where the options allow
// one, within the range of the result. On false *out is left as it was.
bool ParseInt(std::string_view text, int64_t* out, IntOptions options = {});
bool ParseInt(std::string_view text, uint64_t* out, IntOptions options = {});

}  // namespace base
