// Test helper: bytes as lower-case hex pairs separated by blanks
// ("0a 03 61"), so expected wire encodings read as they are written.
#pragma once

#include <string>
#include <string_view>

namespace protocol::testing {

inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace protocol::testing
