#include "lib/utils/convert.h"

namespace utils {

bool ParseInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;  // empty, or a sign alone
  // Accumulate as a negative number: its range holds the smallest value.
  constexpr int64_t kMin = INT64_MIN;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return false;
    v = -v;
  }
  *out = v;
  return true;
}

int64_t Atoi(std::string_view text) {
  int64_t v = 0;
  return ParseInt64(text, &v) ? v : 0;
}

}  // namespace utils
