/*
 * Checks two UTF-8 readers and the JSON string writer against literal bytes, well formed and
 * broken, with the exact output expected.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8SequenceLength, WellFormedAndIllFormedStarts) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe4\xb8\xad", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc3", 0},
      {"\xe4\xb8", 0},  // cut short
      {"\xc0\xaf", 0},  // overlong
      {"\xe0\x80\xaf", 0},
      {"\xed\xa0\x80", 0},      // a surrogate half
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xff", 0},
      {"\x80", 0},
      {"\xc3\x28", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Utf8SequenceLength(c.in), c.want);
  }
  size_t len = 0;
  EXPECT_EQ(DecodeUtf8("\xe4\xb8\xad", &len), 0x4E2D);
  EXPECT_EQ(len, 3u);
  // A byte that cannot start a sequence gives -1 and a length of 1, where Utf8SequenceLength gives
  // 0 for the same text.
  EXPECT_EQ(DecodeUtf8("\xff", &len), -1);
  EXPECT_EQ(len, 1u);
}

TEST(AppendJSONString, EscapesChosenPerWriter) {
  // Both outputs must escape \x01, the quote and the backslash and replace the stray \xff; only
  // the second escapes <, &, > and U+2028.
  const std::string in = "<a&b>\xe2\x80\xa8\x01\xff\"\\";
  std::string plain, html;
  AppendJSONString(plain, in);
  AppendJSONString(html, in, JSONEscapes{.html = true, .line_separators = true});
  EXPECT_EQ(plain, "\"<a&b>\xe2\x80\xa8\\u0001\\ufffd\\\"\\\\\"");
  EXPECT_EQ(html, "\"\\u003ca\\u0026b\\u003e\\u2028\\u0001\\ufffd\\\"\\\\\"");
}

}  // namespace
}  // namespace base
