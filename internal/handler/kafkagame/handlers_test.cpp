/*
 * Checks the notice text and its JSON escaping byte for byte, without a database or Kafka.
 */
#include "internal/handler/kafkagame/handlers.h"

#include <gtest/gtest.h>

namespace kafkagame {
namespace {

// The manager ID is the largest 32-bit value, which would show as -1 if it were printed as signed.
TEST(DissolveNotice, ExactBytes) {
  EXPECT_EQ(DissolveNotice("竞技场", "A1", 7, "123", 4294967295u),
            "{\"content\":\"竞技场[A1]管理员(7),解散了房间（123）\",\"ids\":[4294967295],"
            "\"title\":\"管理员解散房间\"}");
  // An unknown club kind leaves the content starting with the bracket.
  EXPECT_EQ(DissolveNotice("", "B", 1, "9", 0),
            "{\"content\":\"[B]管理员(1),解散了房间（9）\",\"ids\":[0],\"title\":\"管理员解散房间\"}");
}

TEST(JSONString, EscapesLikeTheNoticeReaderExpects) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xfeok", "\"bad\\ufffd\\ufffdok\""},
      {"\xe4\xbd", "\"\\ufffd\\ufffd\""},  // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong form
      {"亲友圈", "\"亲友圈\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSONString(c.in), c.want);
  }
}

}  // namespace
}  // namespace kafkagame
