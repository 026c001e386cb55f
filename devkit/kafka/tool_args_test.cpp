/*
 * Tables of command lines for ParseToolArgs: one of accepted lines with the fields they must give,
 * one of lines that must be refused. Both go through Parse, which supplies the program name.
 */
#include "devkit/kafka/tool_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace devkit::kafka {
namespace {

// ParseToolArgs starts at argv[1], so a placeholder is put in front; without it the first word of
// a case would be ignored.
std::optional<ToolArgs> Parse(std::vector<const char*> words, bool takes_file) {
  words.insert(words.begin(), "tool");
  return ParseToolArgs(static_cast<int>(words.size()), words.data(), takes_file);
}

TEST(ParseToolArgs, ReadsTheOptionsAndTheFile) {
  struct Case {
    std::vector<const char*> words;
    bool takes_file;
    ToolArgs want;
  };
  // The cases cover both dash forms, either order of the options, and a FILE before or after them.
  // In the last one --brokers consumes the first "--topic" as its value, so the second is read as
  // the option and takes "t".
  const Case cases[] = {
      {{"--brokers", "h:1", "--topic", "t"}, false, {"h:1", "t", ""}},
      {{"-topic", "t", "-brokers", "h:1,h:2"}, false, {"h:1,h:2", "t", ""}},
      {{"--brokers", "h:1", "--topic", "t"}, true, {"h:1", "t", ""}},
      {{"events.jsonl", "--brokers", "h:1", "--topic", "t"}, true, {"h:1", "t", "events.jsonl"}},
      {{"--brokers", "h:1", "--topic", "t", "-"}, true, {"h:1", "t", "-"}},
      // The value of an option is taken as it stands, even one like an option.
      {{"--brokers", "--topic", "--topic", "t"}, false, {"--topic", "t", ""}},
  };
  for (const Case& c : cases) {
    // Prints the words of the failing case, since the cases have no names.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::optional<ToolArgs> got = Parse(c.words, c.takes_file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->brokers, c.want.brokers);
    EXPECT_EQ(got->topic, c.want.topic);
    EXPECT_EQ(got->file, c.want.file);
  }
}

TEST(ParseToolArgs, RefusesBadUsage) {
  struct Case {
    std::vector<const char*> words;
    bool takes_file;
  };
  // With no words argc is 1, so the loop does not run and the final check for missing options
  // refuses it. The last two cases fail because file is already set when the second FILE is met,
  // even when both are "-".
  const Case cases[] = {
      {{}, true},
      {{"--brokers", "h:1"}, true},                                      // no topic
      {{"--topic", "t"}, true},                                          // no brokers
      {{"--brokers", "h:1", "--topic"}, true},                           // option without its value
      {{"--brokers", "h:1", "--topic", "t", "--partition", "1"}, true},  // unknown option
      {{"--brokers", "h:1", "--topic", "t", "-x"}, true},
      {{"--brokers", "h:1", "--topic", "t", "a.jsonl"}, false},            // a file where none is taken
      {{"--brokers", "h:1", "--topic", "t", "a.jsonl", "b.jsonl"}, true},  // a second file
      {{"--brokers", "h:1", "--topic", "t", "-", "-"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_FALSE(Parse(c.words, c.takes_file).has_value());
  }
}

}  // namespace
}  // namespace devkit::kafka
