#include "platform/base/number.h"

#include <limits>

namespace base {
namespace {

// The magnitude of `text` and whether it was negative; false when the text
// is not a sign (where allowed) and digits, or the magnitude passes `limit`.
bool Magnitude(std::string_view text, IntOptions options, uint64_t limit, uint64_t* magnitude, bool* negative) {
  *negative = false;
  if (options.sign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;  // empty, or a sign alone
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *magnitude = v;
  return true;
}

}  // namespace

bool ParseInt(std::string_view text, int64_t* out, IntOptions options) {
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t u = 0;
  bool negative = false;
  if (!Magnitude(text, options, kMaxPos + 1, &u, &negative)) return false;
  if (negative) {
    *out = u == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u > kMaxPos) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseInt(std::string_view text, uint64_t* out, IntOptions options) {
  uint64_t u = 0;
  bool negative = false;
  if (!Magnitude(text, options, std::numeric_limits<uint64_t>::max(), &u, &negative) || negative) return false;
  *out = u;
  return true;
}

}  // namespace base
