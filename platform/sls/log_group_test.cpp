/*
 * Checks the encoder against fixed byte strings and against its own size functions. Group builds a
 * one-entry message and compares both size functions on the way, so a case passed through it tests
 * size and content together. The boundary test calls AppendLogField directly and decodes the
 * length by hand.
 */
#include "platform/sls/log_group.h"

#include <gtest/gtest.h>

#include <vector>

namespace sls {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

std::string Group(uint32_t time, const std::vector<LogContent>& contents, std::string_view topic,
                  std::string_view source) {
  std::string out;
  AppendLogField(out, time, contents);
  EXPECT_EQ(out.size(), LogFieldSize(time, contents));
  size_t before = out.size();
  AppendGroupTail(out, topic, source);
  EXPECT_EQ(out.size() - before, GroupTailSize(topic, source));
  return out;
}

TEST(LogGroupTest, EncodesKnownVectors) {
  struct Case {
    const char* name;
    uint32_t time;
    std::vector<LogContent> contents;
    const char* topic;
    const char* source;
    const char* hex;
  } cases[] = {
      // Checked against protoc.
      {"P1",
       1447048976,
       {{"TestKey", "TestContent"}},
       "",
       "10.10.10.1",
       "0a1e0890ee80b20512160a07546573744b6579120b54657374436f6e74656e741a00220a31302e31302e31302e31"},
      // Required fields stay present when empty or zero.
      {"empty value and zero time", 0, {{"msg", ""}}, "t", "s", "0a0b080012070a036d736712001a0174220173"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Group(c.time, c.contents, c.topic, c.source)), c.hex);
  }
}

TEST(LogGroupTest, LengthsAcrossVarintBoundaries) {
  // A value of 200 bytes makes every enclosing length a two-byte varint.
  std::string big(200, 'v');
  std::vector<LogContent> contents = {{"k", big}};
  std::string out;
  AppendLogField(out, 1700000000, contents);
  ASSERT_EQ(out.size(), LogFieldSize(1700000000, contents));
  // tag, two-byte length, then the Log message of exactly that length.
  size_t len =
      (static_cast<unsigned char>(out[1]) & 0x7F) | (static_cast<size_t>(static_cast<unsigned char>(out[2])) << 7);
  EXPECT_EQ(out[0], 0x0A);
  // The value field takes 1 + 2 + 200 = 203 bytes, with the 3-byte key field 206; the Content
  // field is then 209, and with 6 bytes of time the Log is 215, written as D7 01.
  EXPECT_EQ(len, out.size() - 3);
  EXPECT_EQ(VarintSize(127), 1u);
  EXPECT_EQ(VarintSize(128), 2u);
  EXPECT_EQ(VarintSize(0xFFFFFFFFu), 5u);
}

}  // namespace
}  // namespace sls
