/*
 * Checks the template renderer from parse to output against one fixed record. Each test builds its
 * own template through a shared factory, parses a text and, where parsing is expected to succeed,
 * fills it from that record. Errors test as true, so ASSERT_FALSE around a call means it
 * succeeded. The tables compare whole outputs and whole error texts, which makes the exact wording
 * and line numbers part of what is pinned.
 */
#include "docs/text_template.h"

#include <gtest/gtest.h>

#include <cctype>

namespace docs {
namespace {

struct Data {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  bool Flag = false;
};
BASE_RECORD(Data, BASE_FIELD(Name, ""), BASE_FIELD(Count, ""), BASE_FIELD(Tags, ""), BASE_FIELD(Flag, ""))

// Upper-cases a text field; marks other kinds.
std::string Upper(const base::TypeDesc* type, const void* value) {
  // The cast below is valid only for a text, so the kind is checked first; {{upper .Count}} takes
  // this exit.
  if (type->kind != base::Kind::kString) return "<not text>";
  std::string s = *static_cast<const std::string*>(value);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Registers the function before returning, because AddFunc has to come before Parse.
TextTemplate Make() {
  TextTemplate t("t");
  t.AddFunc("upper", Upper);
  return t;
}

// The quote and the line feed in the name show that a text is inserted without escaping.
const Data kData{"ab\"c\nd", 42, {"x", "y"}, true};

TEST(TextTemplate, FillsFieldsAndFunctions) {
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no actions at all", "no actions at all"},
      {"{{.Name}}", "ab\"c\nd"},
      {"[{{.Count}}]", "[42]"},
      {"{{.Tags}} {{.Flag}}", "[x y] true"},
      {"{{ upper .Name }}", "AB\"C\nD"},
      {"{{upper\t.Count}}", "<not text>"},
      {"{{\n  .Count\n}}{{.Count}}", "4242"},
      {"a }} b {{.Count}} }}", "a }} b 42 }}"},
      {"{ {.Count}} {{.Count}}}", "{ {.Count}} 42}"},
      {"多字节 {{.Count}} 文本", "多字节 42 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    TextTemplate t = Make();
    ASSERT_FALSE(t.Parse(c.tmpl));
    // Starts non-empty so that a renderer that overwrote its output instead of appending would
    // fail.
    std::string out = "keep:";
    ASSERT_FALSE(t.Execute(out, kData));
    EXPECT_EQ(out, std::string("keep:") + c.want);
  }
}

TEST(TextTemplate, RejectsEveryOtherAction) {
  struct {
    const char* tmpl;
    const char* error;
  } cases[] = {
      {"x {{.Name", "template: t:1: unclosed action"},
      {"{{", "template: t:1: unclosed action"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{  \n }}", "template: t:1: missing value for command"},
      {"{{if .Flag}}y{{end}}", "template: t:1: function \"if\" not defined"},
      {"{{range .Tags}}{{end}}", "template: t:1: function \"range\" not defined"},
      {"{{nope .Name}}", "template: t:1: function \"nope\" not defined"},
      {"{{upper}}", "template: t:1: wrong number of args for upper: want 1 got 0"},
      {"{{upper .Name .Count}}", "template: t:1: unexpected \".Count\" in action"},
      {"{{.Name .Count}}", "template: t:1: unexpected \".Name\" in action"},
      {"{{- .Name}}", "template: t:1: unexpected \"-\" in action"},
      {"{{/* note */}}", "template: t:1: unexpected \"*/\" in action"},
      {"{{.}}", "template: t:1: unexpected \".\" in action"},
      {"{{.Name.Len}}", "template: t:1: unexpected \".Name.Len\" in action"},
      {"{{\"text\"}}", "template: t:1: unexpected \"\\\"text\\\"\" in action"},
      {"{{ 3 }}", "template: t:1: unexpected \"3\" in action"},
      {"a\nb\n{{.Count}}\n{{\n.Count}}{{bad}}", "template: t:5: function \"bad\" not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    TextTemplate t = Make();
    base::Error err = t.Parse(c.tmpl);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(TextTemplate, FailedParseLeavesNothingToRun) {
  TextTemplate t = Make();
  ASSERT_FALSE(t.Parse("before {{.Count}}"));
  // The earlier successful parse matters: its pieces must be gone after this failure, so Execute
  // succeeds and writes nothing.
  ASSERT_TRUE(t.Parse("{{if}}"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, kData));
  EXPECT_EQ(out, "");
}

TEST(TextTemplate, MissingFieldIsAnExecutionError) {
  TextTemplate t = Make();
  // Parse sees no record type, so an unknown field passes here and fails only in Execute.
  ASSERT_FALSE(t.Parse("{{.Count}}\n-{{.Missing}}-tail"));
  std::string out;
  base::Error err = t.Execute(out, kData);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "template: t:2: executing \"t\" at <.Missing>: can't evaluate field Missing in type Data");
  // The literal "-" before the failing action is kept, while "-tail" after it is never reached.
  EXPECT_EQ(out, "42\n-");

  // Data that is not a record has no fields at all.
  ASSERT_FALSE(t.Parse("{{.Count}}"));
  out.clear();
  int64_t plain = 1;
  EXPECT_TRUE(t.Execute(out, plain));
}

}  // namespace
}  // namespace docs
