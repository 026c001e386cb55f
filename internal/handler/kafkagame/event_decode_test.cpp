#include "internal/handler/kafkagame/event_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kafkagame {
namespace {

struct Good {
  std::string json;
  Event want;
};

TEST(DecodeEvent, AcceptedDocuments) {
  const Good rows[] = {
      {R"({"flag":"1","uuid":"u-1"})", {{"flag", "1"}, {"uuid", "u-1"}}},
      {R"({})", {}},
      {" \t\r\n{ \"a\" : \"b\" , \"c\":\"d\" } \n\r\t ", {{"a", "b"}, {"c", "d"}}},
      {"null", {}},
      {" null \n", {}},
      {R"({"flag":null})", {{"flag", ""}}},
      {R"({"flag":"2","flag":"3"})", {{"flag", "3"}}},
      {R"({"a":"x","a":null})", {{"a", ""}}},
      {R"({"":""})", {{"", ""}}},
      {R"({"Flag":"1","flag ":"2"})", {{"Flag", "1"}, {"flag ", "2"}}},
      {R"({"e":"\"\\\/\b\f\n\r\t"})", {{"e", "\"\\/\b\f\n\r\t"}}},
  };
  for (const Good& r : rows) {
    SCOPED_TRACE(r.json);
    Event got;
    const base::Error err = DecodeEvent(r.json, &got);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, r.want);
  }
}

// One member read alone is what the whole record holds under its name, and
// nothing at all when the document as a whole does not decode.
TEST(DecodeMember, ReadsWhatTheRecordHolds) {
  struct Row {
    std::string json;
    std::optional<std::string> uuid;
  };
  const Row rows[] = {
      {R"({"flag":"2","uuid":"r-1","count":"4"})", "r-1"},
      {R"({"uuid":"a","uuid":"b"})", "b"},  // a later duplicate wins
      {R"({"uuid":"a","uuid":null})", ""},
      {R"({"\u0075uid":"r-2"})", "r-2"},  // the name is decoded before it is compared
      {R"({"uuid":"\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"uuid ":"x","Uuid":"y"})", std::nullopt},
      {"null", std::nullopt},
      {R"({"uuid":"r-3","count":5})", std::nullopt},  // a later member is no text
      {R"({"uuid":"r-4"} x)", std::nullopt},          // something after the document
      {R"({"uuid":"r-5",)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(DecodeMember(r.json, "uuid"), r.uuid);
    Event all;
    if (!DecodeEvent(r.json, &all)) {
      auto it = all.find("uuid");
      EXPECT_EQ(it == all.end() ? std::nullopt : std::optional<std::string>(it->second), r.uuid);
    } else {
      EXPECT_EQ(r.uuid, std::nullopt);
    }
  }
}

TEST(DecodeEvent, StringContents) {
  struct Row {
    std::string json_string;  // the literal between the quotes
    std::string want;
  };
  const Row rows[] = {
      {R"(\u0041\u00e9\u4E2D)", "A\xc3\xa9\xe4\xb8\xad"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // a surrogate pair: one character
      {R"(\uD83D\uDE00x)", "\xf0\x9f\x98\x80x"},
      {R"(\ud83d)", "\xef\xbf\xbd"},  // lone high surrogate
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ude00)", "\xef\xbf\xbd"},  // lone low surrogate
      {R"(\ud83d\u0041)",
       "\xef\xbf\xbd"
       "A"},  // high, then not a low one
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 as it stands
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {"\x7f", "\x7f"},
      {R"(<&>')", "<&>'"},
      // Bytes that are not UTF-8 become U+FFFD, one each; the event is kept.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // an encoded surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // cut short
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json_string);
    Event got;
    const base::Error err = DecodeEvent("{\"k\":\"" + r.json_string + "\"}", &got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got["k"], r.want);
  }
}

// The string scanner reads eight bytes at a time: every kind of byte that
// ends a plain run must be found wherever it sits within a word.
TEST(DecodeEvent, SpecialBytesAtEveryOffset) {
  struct Insert {
    std::string raw;   // put into the JSON string
    std::string want;  // what it decodes to; empty = an error is expected
  };
  const Insert inserts[] = {
      {"\\\"", "\""}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x01", ""}, {"\x1f", ""}, {"\xff", "\xef\xbf\xbd"},
  };
  const std::string filler = "abcdefghijklmnopqrstuvwx";
  for (const Insert& ins : inserts) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string raw = filler.substr(0, at) + ins.raw + filler.substr(at);
      SCOPED_TRACE(raw + " at " + std::to_string(at));
      Event got;
      const base::Error err = DecodeEvent("{\"k\":\"" + raw + "\"}", &got);
      if (ins.want.empty()) {
        EXPECT_TRUE(err);
      } else {
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(got["k"], filler.substr(0, at) + ins.want + filler.substr(at));
      }
    }
    // A string cut off inside the word, and one ending right at the input's end.
    Event got;
    EXPECT_TRUE(DecodeEvent("{\"k\":\"" + filler, &got));
  }
}

TEST(DecodeEvent, RejectedDocuments) {
  struct Row {
    std::string json;
    std::string error;
  };
  const Row rows[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into an event record"},
      {R"(["flag","1"])", "json: cannot unmarshal array into an event record"},
      {R"("flag")", "json: cannot unmarshal string into an event record"},
      {"1", "json: cannot unmarshal number into an event record"},
      {"true", "json: cannot unmarshal bool into an event record"},
      {R"({"flag":"1","count":5})", "json: cannot unmarshal number into event member \"count\" of type string"},
      {R"({"flag":"1","on":true})", "json: cannot unmarshal bool into event member \"on\" of type string"},
      {R"({"flag":"1","l":[]})", "json: cannot unmarshal array into event member \"l\" of type string"},
      {R"({"flag":"1","o":{}})", "json: cannot unmarshal object into event member \"o\" of type string"},
      {R"({"flag":"1"} x)", "invalid character 'x' after top-level value"},
      {R"({"flag":"1"}{})", "invalid character '{' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({"a":nil})", "invalid character 'i' in literal null (expecting 'l')"},
      {R"({"flag":"1")", "unexpected end of JSON input"},
      {R"({"flag":"1)", "unexpected end of JSON input"},
      {R"({"flag")", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":"b",})", "invalid character '}' looking for beginning of object key string"},
      {R"({,"a":"b"})", "invalid character ',' looking for beginning of object key string"},
      {R"({'a':'b'})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({a:"b"})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" "b"})", "invalid character '\"' after object key"},
      {R"({"a":"b" "c":"d"})", "invalid character '\"' after object key:value pair"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":x})", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":\"b\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"b\nc\"}", "invalid character '\\x0a' in string literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"a":"\u12)", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},  // byte order mark
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Event got;
    const base::Error err = DecodeEvent(r.json, &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), r.error);
  }
}

}  // namespace
}  // namespace kafkagame
