/*
 * Checks the two readers apart: the first test changes the process environment, while the second
 * passes optionals straight to IntSetting and compares both the number and the exact error text.
 */
#include "platform/base/setting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(Setting, UnsetAndEmptyAreBothAbsent) {
  ::unsetenv("base_setting_test_var");
  EXPECT_EQ(Setting("base_setting_test_var"), std::nullopt);
  ::setenv("base_setting_test_var", "", 1);
  EXPECT_EQ(Setting("base_setting_test_var"), std::nullopt);
  ::setenv("base_setting_test_var", " 7", 1);
  // The leading blank survives, since Setting only tells empty from non-empty; IntSetting is what
  // refuses such a value.
  EXPECT_EQ(Setting("base_setting_test_var"), std::optional<std::string>(" 7"));
  ::unsetenv("base_setting_test_var");
}

TEST(IntSetting, TakesAWholeNumberInRangeElseTheFallbackWithOneLine) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
    const char* line;  // null: no error
  };
  // 0 and 86400 are the inclusive ends of the range and 86401 is the first number past it; the
  // twenty-digit value does not fit int64_t, and the embedded quotation mark must come out
  // escaped.
  const Case cases[] = {
      {std::nullopt, 30, nullptr},
      {"0", 0, nullptr},
      {"86400", 86400, nullptr},
      {"007", 7, nullptr},
      {"abc", 30, R"(knob "abc" is not a whole number of seconds from 0 to 86400; using 30)"},
      {"86401", 30, R"(knob "86401" is not a whole number of seconds from 0 to 86400; using 30)"},
      {"-1", 30, R"(knob "-1" is not a whole number of seconds from 0 to 86400; using 30)"},
      {"+5", 30, R"(knob "+5" is not a whole number of seconds from 0 to 86400; using 30)"},
      {" 5", 30, R"(knob " 5" is not a whole number of seconds from 0 to 86400; using 30)"},
      {"99999999999999999999", 30,
       R"(knob "99999999999999999999" is not a whole number of seconds from 0 to 86400; using 30)"},
      {"5\"; x", 30, R"(knob "5\"; x" is not a whole number of seconds from 0 to 86400; using 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto [n, err] = IntSetting("knob", c.value, 0, 86400, 30, "a whole number of seconds");
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(err.text(), c.line ? c.line : "");
    // Matching empty text alone would not show that no error was set, so the flag is compared too.
    EXPECT_EQ(static_cast<bool>(err), c.line != nullptr);
  }
}

}  // namespace
}  // namespace base
