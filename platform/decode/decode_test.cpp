/*
 * Runs small YAML and JSON documents through the readers and the record decoder into one sample
 * record, then looks at the fields and the error texts. The Server record has at least one field
 * for each kind of target the tests need: scalars of several widths, absent sections, a list and
 * maps. Tables of cases decode into a fresh Server each time, so no case sees what another wrote.
 */
#include "platform/decode/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/decode/json.h"
#include "platform/decode/yaml.h"

namespace decodetest {

// Used behind a shared_ptr, behind an optional and as a map value, so one section type exercises
// each way of making an absent target.
struct LogSection {
  std::string Dir;
  int64_t Level = 0;
  bool SaveFile = false;
};
BASE_RECORD(LogSection, BASE_FIELD(Dir, R"(yaml:"dir")"), BASE_FIELD(Level, R"(yaml:"level")"),
            BASE_FIELD(SaveFile, R"(yaml:"savefile")"))

struct Server {
  // The integer widths differ on purpose: Small, Mid and Count give the range tests an unsigned
  // 8-bit, a signed 32-bit and an unsigned 32-bit limit.
  int64_t Port = 0;
  std::string RunMode;
  std::string Name;  // no yaml tag: matched by field name
  std::string Secret;
  double Ratio = 0;
  uint8_t Small = 0;
  int32_t Mid = 0;
  uint32_t Count = 0;
  std::shared_ptr<LogSection> Log;
  std::optional<LogSection> Backup;
  std::vector<std::string> Brokers;
  std::map<uint32_t, int64_t> RecordMount;
  std::map<std::string, std::shared_ptr<LogSection>> Logs;
};
// RunMode carries two tags so a test can switch the tag name, Name carries none so it falls back
// to the field name, and Secret is left out under "yaml".
BASE_RECORD(Server, BASE_FIELD(Port, R"(yaml:"port")"), BASE_FIELD(RunMode, R"(yaml:"run_mode" json:"mode")"),
            BASE_FIELD(Name, ""), BASE_FIELD(Secret, R"(yaml:"-")"), BASE_FIELD(Ratio, R"(yaml:"ratio")"),
            BASE_FIELD(Small, R"(yaml:"small")"), BASE_FIELD(Mid, R"(yaml:"mid")"),
            BASE_FIELD(Count, R"(yaml:"count")"), BASE_FIELD(Log, R"(yaml:"log")"),
            BASE_FIELD(Backup, R"(yaml:"backup")"), BASE_FIELD(Brokers, R"(yaml:"brokers")"),
            BASE_FIELD(RecordMount, R"(yaml:"recordmount")"), BASE_FIELD(Logs, R"(yaml:"logs")"))

decode::Value YAML(const std::string& text) {
  base::Result<decode::Value> doc = decode::ParseYAML(text);
  // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_FALSE(doc.err) << doc.err.text();
  return doc.value;
}

TEST(DecodeTest, FillsARecordByTagsNestedSectionsListsAndMaps) {
  Server s;
  base::Error err = decode::Decode(YAML(R"(
port: 8080
run_mode: release
name: worker
secret: shown
ratio: 2
log: {dir: /var/log, level: 3, savefile: true}
backup: {dir: /b}
brokers: [a:9092, b:9092]
recordmount: {1: 10, 7: 70}
logs: {x: {level: 1}}
unknown_key: ignored
)"),
                                   &s, "yaml");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.RunMode, "release");
  EXPECT_EQ(s.Name, "worker");
  EXPECT_EQ(s.Secret, "");  // yaml:"-" leaves the field out
  // The document holds the integer 2, which a floating-point field accepts.
  EXPECT_EQ(s.Ratio, 2.0);
  // Log and Backup start absent, so these two show that the decoder made them. The ASSERT stops
  // the test before a null pointer is followed.
  ASSERT_TRUE(s.Log);
  EXPECT_EQ(s.Log->Dir, "/var/log");
  EXPECT_EQ(s.Log->Level, 3);
  EXPECT_TRUE(s.Log->SaveFile);
  ASSERT_TRUE(s.Backup);
  EXPECT_EQ(s.Backup->Dir, "/b");
  EXPECT_EQ(s.Brokers, (std::vector<std::string>{"a:9092", "b:9092"}));
  EXPECT_EQ(s.RecordMount, (std::map<uint32_t, int64_t>{{1, 10}, {7, 70}}));
  // operator[] adds a null entry for a missing key, so this fails cleanly both when "x" is absent
  // and when its section was not made.
  ASSERT_TRUE(s.Logs["x"]);
  EXPECT_EQ(s.Logs["x"]->Level, 1);
}

TEST(DecodeTest, KeyMatching) {
  struct Case {
    const char* doc;
    const char* tag;
    std::string want_mode;
  } cases[] = {
      {"run_mode: a\n", "yaml", "a"},
      {"RUN_MODE: a\n", "yaml", "a"},                           // letter case ignored
      {"RUN_MODE: upper\nrun_mode: exact\n", "yaml", "exact"},  // exact match wins
      {"run_mode: a\n", "json", ""},                            // the json tag is "mode"
      {"mode: b\n", "json", "b"},
      {"runmode: c\n", "config", "c"},  // no such tag: the field name, any case
      {"run_mode: c\n", "config", ""},
  };
  // The tag name is part of each case: the same key may fill RunMode under one tag name and be
  // ignored under another. A key that matches nothing is no error, hence the empty wanted text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.doc);
    Server s;
    base::Error err = decode::Decode(YAML(c.doc), &s, c.tag);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(s.RunMode, c.want_mode);
  }
}

TEST(DecodeTest, AbsentAndNullKeysKeepTheField) {
  Server s;
  s.Port = 1;
  s.RunMode = "kept";
  // Covers both ways of keeping a value: port is present but null, run_mode is not in the document
  // at all.
  ASSERT_FALSE(decode::Decode(YAML("port: ~\nname: n\n"), &s, "yaml"));
  EXPECT_EQ(s.Port, 1);
  EXPECT_EQ(s.RunMode, "kept");
  EXPECT_FALSE(s.Log);  // a fresh section stays absent
}

TEST(DecodeTest, ScalarConversions) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {"port: 8080", true},
      {"port: 80.9", true},       // fraction dropped
      {"port: \"8080\"", false},  // no text-to-number conversion
      {"port: true", false},
      {"port: 1e300", false},  // beyond int64
      {"small: 255", true},
      {"small: 256", false},
      {"small: -1", false},
      {"mid: -2147483648", true},
      {"mid: 2147483648", false},
      {"count: 4294967295", true},
      {"ratio: 3", true},
      {"ratio: \"3\"", false},
      {"log: {savefile: \"true\"}", false},
      {"log: {savefile: 1}", false},
      {"run_mode: 5", false},
      {"brokers: a", false},
      {"log: [1]", false},
      {"recordmount: {x: 1}", false},  // a text key for an integer key type
      {"recordmount: {-1: 1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Server s;
    base::Error err = decode::Decode(YAML(c.doc), &s, "yaml");
    // Only success or failure is compared here; the stored values are checked after the loop.
    EXPECT_EQ(!err, c.ok) << err.text();
  }
  Server s;
  ASSERT_FALSE(decode::Decode(YAML("port: -80.9\nratio: 7"), &s, "yaml"));
  // The fraction is dropped toward zero, so -80.9 gives -80; rounding down would give -81.
  EXPECT_EQ(s.Port, -80);
  EXPECT_EQ(s.Ratio, 7.0);
}

TEST(DecodeTest, GathersEveryErrorAndFillsTheGoodFields) {
  Server s;
  base::Error err =
      decode::Decode(YAML("port: \"8080\"\nrun_mode: dev\nlog: {level: x, dir: /d}\nbrokers: [a, 1]\n"), &s, "yaml");
  ASSERT_TRUE(err);
  // The items are in text order, not document order: port comes first in the document and last
  // here. The bad list item is named by its index and the nested field by its dotted path.
  EXPECT_EQ(err.text(),
            "3 error(s) decoding:\n\n"
            "* 'brokers[1]' expected type 'string', got unconvertible type 'int', value: '1'\n"
            "* 'log.level' expected type 'int64', got unconvertible type 'string', value: 'x'\n"
            "* 'port' expected type 'int64', got unconvertible type 'string', value: '8080'");
  EXPECT_EQ(s.RunMode, "dev");
  // The section is made and its good field filled although its level failed, since a map given for
  // a record skips the dry run.
  ASSERT_TRUE(s.Log);
  EXPECT_EQ(s.Log->Dir, "/d");
}

TEST(DecodeTest, AFailingScalarSectionIsNotMade) {
  struct Opt {
    std::optional<int64_t> N;
  };
  Opt o;
  // The optional itself is the target, so decoding starts in the pointer branch. The document is a
  // map, which is no int64: the dry run fails and the optional is never given a value.
  EXPECT_TRUE(decode::Decode(YAML("N: x"), base::TypeOf<decltype(o.N)>(), &o.N, "yaml"));
  EXPECT_FALSE(o.N.has_value());
}

TEST(DecodeTest, JSONNumbersFillIntegerFields) {
  base::Result<decode::Value> doc = decode::ParseJSON(R"({"port": 8080, "log": {"level": 2.0}})");
  ASSERT_FALSE(doc.err);
  Server s;
  // Without keep_integers both numbers arrive as floating-point values, so this goes through the
  // truncating branch of the integer decode.
  ASSERT_FALSE(decode::Decode(doc.value, &s, "yaml"));
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Log->Level, 2);
}

TEST(DecodeTest, CheckWritesNothingAndAgreesWithDecode) {
  // One document that decodes, one with a bad scalar, and one with a scalar where a section
  // belongs.
  const char* docs[] = {"port: 1\nlog: {dir: x}\n", "port: x\n", "log: 5\n"};
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    decode::Value v = YAML(d);
    // The target must be fresh for the texts to agree, as a check treats pointers as absent.
    Server s;
    base::Error decoded = decode::Decode(v, &s, "yaml");
    base::Error checked = decode::Check(v, base::TypeOf<Server>(), "yaml");
    EXPECT_EQ(decoded.text(), checked.text());
  }
}

TEST(DecodeTest, TheTargetMustBeGiven) {
  // Here both type and output are null; the second call gets its type from the template, so only
  // the output is null.
  EXPECT_TRUE(decode::Decode(decode::Value::MakeMap(), nullptr, nullptr, "yaml"));
  Server* none = nullptr;
  EXPECT_TRUE(decode::Decode(decode::Value::MakeMap(), none, "yaml"));
}

}  // namespace decodetest
