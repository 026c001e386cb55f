/*
 * Runs a table of texts through both ParseInt overloads, each with and without a sign allowed, and
 * checks the returned flag as well as the output variable. A row holds the text and four optional
 * results, and the loop turns each row into four calls. A new rule therefore needs only a new row.
 */
#include "platform/base/number.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
// nullopt converts to either optional type, so one short name fills signed and unsigned cells
// alike.
constexpr std::nullopt_t no = std::nullopt;

// Every rule of the parser in one table: each text read four ways, into a
// signed or an unsigned result, with or without a sign allowed. An empty
// cell means the text is refused that way.
struct Row {
  // A std::string rather than a C string, so that a row can carry an embedded NUL, as the two-byte
  // "1\0" does.
  std::string text;
  std::optional<int64_t> signed_with_sign;
  std::optional<int64_t> signed_plain;
  std::optional<uint64_t> unsigned_with_sign;
  std::optional<uint64_t> unsigned_plain;
};

TEST(ParseInt, EveryRuleInOneTable) {
  // The long rows sit on the limits. For 18446744073709551616 the parser holds 1844674407370955161
  // before the last digit 6, above (limit - 6) / 10 = 1844674407370955160, and refuses; with a
  // last digit 5 the bound is one higher and the text passes. Leading zeros leave the value at 0,
  // so length alone never overflows.
  const Row rows[] = {
      {"42", 42, 42, 42u, 42u},
      {"007", 7, 7, 7u, 7u},
      {"0", 0, 0, 0u, 0u},
      {"+42", 42, no, 42u, no},
      {"-42", -42, no, no, no},
      {"-0", 0, no, no, no},
      {"", no, no, no, no},
      {"+", no, no, no, no},
      {"-", no, no, no, no},
      {"+-1", no, no, no, no},
      {"--1", no, no, no, no},
      {"1-", no, no, no, no},
      {" 42", no, no, no, no},
      {"42 ", no, no, no, no},
      {"\t42", no, no, no, no},
      {"4 2", no, no, no, no},
      {"1_000", no, no, no, no},
      {"1,000", no, no, no, no},
      {"0x1A", no, no, no, no},
      {"12.0", no, no, no, no},
      {"1e3", no, no, no, no},
      {"abc", no, no, no, no},
      {"12abc", no, no, no, no},
      {"\xd9\xa3", no, no, no, no},  // ARABIC-INDIC DIGIT THREE
      {std::string("1\0", 2), no, no, no, no},
      {"9223372036854775807", kMax, kMax, uint64_t(kMax), uint64_t(kMax)},
      {"+9223372036854775807", kMax, no, uint64_t(kMax), no},
      {"9223372036854775808", no, no, uint64_t(kMax) + 1, uint64_t(kMax) + 1},
      {"-9223372036854775808", kMin, no, no, no},
      {"-9223372036854775809", no, no, no, no},
      {"00000000000000000000009223372036854775807", kMax, kMax, uint64_t(kMax), uint64_t(kMax)},
      {"18446744073709551615", no, no, kUMax, kUMax},
      {"18446744073709551616", no, no, no, no},  // 2^64: wraps to 0 in a naive parser
      {"99999999999999999999", no, no, no, no},
      {"-99999999999999999999", no, no, no, no},
  };
  for (const Row& r : rows) {
    // Both traces are printed with a failure and name the text and the way it was read.
    SCOPED_TRACE("text=\"" + r.text + "\"");
    const struct {
      const char* way;
      bool sign;
      std::optional<int64_t> want;
    } signed_ways[] = {{"signed, sign allowed", true, r.signed_with_sign},
                       {"signed, digits only", false, r.signed_plain}};
    for (const auto& w : signed_ways) {
      SCOPED_TRACE(w.way);
      // 11 is not an expected result in the table, so finding it afterwards shows that nothing was
      // written.
      int64_t v = 11;
      ASSERT_EQ(ParseInt(r.text, &v, IntOptions{.sign = w.sign}), w.want.has_value());
      EXPECT_EQ(v, w.want.value_or(11));  // untouched on failure
    }
    const struct {
      const char* way;
      bool sign;
      std::optional<uint64_t> want;
    } unsigned_ways[] = {{"unsigned, sign allowed", true, r.unsigned_with_sign},
                         {"unsigned, digits only", false, r.unsigned_plain}};
    for (const auto& w : unsigned_ways) {
      SCOPED_TRACE(w.way);
      uint64_t v = 11;
      // The type of v selects the unsigned overload, which refuses "-0" although its magnitude
      // would fit.
      ASSERT_EQ(ParseInt(r.text, &v, IntOptions{.sign = w.sign}), w.want.has_value());
      EXPECT_EQ(v, w.want.value_or(11));
    }
  }
}

}  // namespace
}  // namespace base
