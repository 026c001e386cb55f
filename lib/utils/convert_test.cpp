/*
 * Pins down which texts Atoi accepts and what it returns for the rest. The table drives the
 * one-argument form, where a rejected text and a parsed zero both give 0; the second test uses the
 * fallback overload, which tells them apart. Rows sit on both sides of each 64-bit limit.
 */
#include "lib/utils/convert.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

// text is a std::string so the row built with length 2 keeps its trailing NUL; as a C string it
// would end after "1" and parse as 1.
struct Row {
  std::string text;
  int64_t want;
};

TEST(Atoi, AcceptedFormAndFailures) {
  const Row rows[] = {
      {"", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"+", 0},
      {"-", 0},
      {" 42", 0},
      {"42 ", 0},
      {"\t42", 0},
      {"4 2", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"0x1A", 0},
      {"0o17", 0},
      {"0b101", 0},
      {"12.0", 0},
      {"1e3", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1-", 0},
      {"abc", 0},
      {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
      {std::string("1\0", 2), 0},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"99999999999999999999", 0},
      {"-99999999999999999999", 0},
      {"18446744073709551616", 0},  // 2^64: wraps to 0 in a naive parser
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("text=\"" + r.text + "\"");
    EXPECT_EQ(Atoi(r.text), r.want);
  }
}

TEST(Atoi, FirstFallbackOnly) {
  EXPECT_EQ(Atoi("abc", 5), 5);
  EXPECT_EQ(Atoi("abc", 5, 9), 5);
  EXPECT_EQ(Atoi("12", 5), 12);
  EXPECT_EQ(Atoi("9223372036854775808", -1), -1);  // out of range: fallback, not the limit
  EXPECT_EQ(Atoi("0", 5), 0);                      // a parsed 0 is not replaced
}

}  // namespace
}  // namespace utils
