// UTF-8 helpers shared by the formatter and the JSON writers: the length of
// a well-formed sequence, and JSON string literals in which every byte that
// is not part of one becomes \ufffd. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Length (1 to 4) of the well-formed, shortest-form UTF-8 sequence of a
// character other than a surrogate at the start of `s`; 0 when there is none
// (also for an empty `s`).
size_t Utf8SequenceLength(std::string_view s);

// The character at the start of `s` and its length in *len; -1 with *len 1
// when the first byte starts no well-formed sequence.
int32_t DecodeUtf8(std::string_view s, size_t* len);

// Appends the UTF-8 encoding of code point `r`; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& out, uint32_t r);

struct JSONEscapes {
  bool html = false;             // <, >, & as \u003c, \u003e, \u0026
  bool line_separators = false;  // U+2028, U+2029 as \u2028, \u2029
};

// Appends `s` as a JSON string literal: quotation mark, backslash, \n, \r,
// \t and other control characters escaped, the characters `escapes` names
// escaped, other characters as they are, ill-formed bytes as \ufffd.
void AppendJSONString(std::string& out, std::string_view s, JSONEscapes escapes = {});

}  // namespace base
