/*
 * Checks the YAML and JSON readers on their own, without the record decoder: which type each
 * scalar takes, how containers nest, and which documents are refused. The YAML tests wrap single
 * scalars in a one-key document, and the JSON tests cover the two options and repeated members.
 * Both readers get tables of bad documents that must come back as error values, including ones
 * built to nest too deeply.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/decode/json.h"
#include "platform/decode/yaml.h"

namespace decode {
namespace {

// The value under `key` of a YAML document "key: <scalar>".
Value Scalar(const std::string& scalar) {
  // An empty scalar leaves "key: " with nothing after it, which is how the table tests an empty
  // value as null.
  base::Result<Value> doc = ParseYAML("key: " + scalar + "\n");
  EXPECT_FALSE(doc.err) << doc.err.text();
  const Value* v = doc.value.is_map() ? doc.value.Find("key") : nullptr;
  // Returns a copy, since the pointer aims into `doc`, which ends with this call. The marker text
  // makes a lost key show up as a plain mismatch instead of a null dereference.
  return v ? *v : Value::String("<missing>");
}

TEST(YAMLTest, ScalarsTakeTheCoreSchemaTypes) {
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"8080", Value::Int(8080)},
      {"-12", Value::Int(-12)},
      {"+7", Value::Int(7)},
      {"0x1F", Value::Int(31)},
      {"0o17", Value::Int(15)},
      {"18446744073709551615", Value::Uint(18446744073709551615ull)},
      {"1.5", Value::Double(1.5)},
      {"-2e3", Value::Double(-2000)},
      {".5", Value::Double(0.5)},
      {"true", Value::Bool(true)},
      {"FALSE", Value::Bool(false)},
      {"~", Value()},
      {"null", Value()},
      {"", Value()},
      {"\"8080\"", Value::String("8080")},
      {"'true'", Value::String("true")},
      {"!!str 8080", Value::String("8080")},
      {"!!float 3", Value::Double(3)},
      {"yes", Value::String("yes")},  // a text under YAML 1.2
      {"1_000", Value::String("1_000")},
      {"127.0.0.1:9092", Value::String("127.0.0.1:9092")},
      {"0x", Value::String("0x")},
  };
  // Quoting or a !!str tag turns 8080 into a text, and forms that only resemble numbers, such as
  // 1_000 or 0x, stay texts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Scalar(c.text), c.want) << Scalar(c.text).TypeName() << " " << Scalar(c.text).ShortText();
  }
  EXPECT_TRUE(std::isinf(Scalar("-.inf").as_double()));
  // NaN is not equal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(Scalar(".NaN").as_double()));
}

TEST(YAMLTest, NestedMappingsAndSequences) {
  base::Result<Value> doc = ParseYAML("kafka:\n  brokers: [a, b]\n  minbytes: 10\nrecordmount:\n  1: 5\n");
  ASSERT_FALSE(doc.err) << doc.err.text();
  const Value* kafka = doc.value.Find("kafka");
  // The pointer is tested first in the same condition, so a missing key fails the test instead of
  // crashing it.
  ASSERT_TRUE(kafka && kafka->is_map());
  EXPECT_EQ(*kafka->Find("brokers"), Value::MakeList({Value::String("a"), Value::String("b")}));
  const Value* mount = doc.value.Find("recordmount");
  ASSERT_TRUE(mount && mount->is_map());
  EXPECT_EQ(mount->as_map().at(0).key, Value::Int(1));  // keys keep their YAML type
}

TEST(YAMLTest, BadDocumentsAreErrors) {
  std::string deep;
  // 5000 open brackets are far beyond kMaxDepth, which is 256.
  for (int i = 0; i < 5000; ++i) deep += "[";
  // The first list holds ten scalars, and each of the seven lists from b to h names the one before
  // it ten times, so h stands for 10 * 10^7 = 10^8 values once its aliases are expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  const std::string cases[] = {
      "port: [1, 2\n",      // unclosed flow sequence
      "a: 1\na: 2\n",       // duplicate key
      "a: b: c\n",          // mapping values not allowed here
      "x: !!int twelve\n",  // a tag its text cannot satisfy
      "\tkey: 1\n",         // a tab as indentation
      deep,
      bomb,  // 10^8 values from a short text
  };
  for (const std::string& text : cases) {
    // Cut to 40 characters because the nested document alone is 5000 long.
    SCOPED_TRACE(text.substr(0, 40));
    base::Result<Value> doc = ParseYAML(text);
    EXPECT_TRUE(doc.err);
  }
}

TEST(JSONTest, NumbersBecomeFloatsUnlessKept) {
  base::Result<Value> doc = ParseJSON(R"({"a": 5, "b": [1.5, true, null, "x"], "c": {"d": -3}})");
  ASSERT_FALSE(doc.err) << doc.err.text();
  EXPECT_EQ(*doc.value.Find("a"), Value::Double(5));
  EXPECT_EQ(*doc.value.Find("b"),
            Value::MakeList({Value::Double(1.5), Value::Bool(true), Value(), Value::String("x")}));
  EXPECT_EQ(*doc.value.Find("c")->Find("d"), Value::Double(-3));

  JSONOptions keep;
  keep.keep_integers = true;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if the integer
  // never passes through one. 18446744073709551615 is 2^64 - 1, beyond int64, so it must come back
  // as Uint.
  doc = ParseJSON(R"([9007199254740993, 18446744073709551615])", keep);
  ASSERT_FALSE(doc.err);
  EXPECT_EQ(doc.value.as_list()[0], Value::Int(9007199254740993));
  EXPECT_EQ(doc.value.as_list()[1], Value::Uint(18446744073709551615ull));
}

TEST(JSONTest, DuplicateMemberKeepsTheLast) {
  base::Result<Value> doc = ParseJSON(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_FALSE(doc.err);
  // The size shows that the repeated member replaced the first one and did not add a third entry.
  ASSERT_EQ(doc.value.as_map().size(), 2u);
  EXPECT_EQ(*doc.value.Find("a"), Value::Double(3));
}

TEST(JSONTest, TrailingTextOnlyWhenAllowed) {
  // The same text is parsed twice, so the option alone decides between an error and the value.
  EXPECT_TRUE(ParseJSON(R"({"a": 1} trailing)").err);
  JSONOptions opts;
  opts.allow_trailing = true;
  base::Result<Value> doc = ParseJSON(R"({"a": 1} trailing)", opts);
  ASSERT_FALSE(doc.err) << doc.err.text();
  EXPECT_EQ(*doc.value.Find("a"), Value::Double(1));
}

TEST(JSONTest, BadDocumentsAreErrors) {
  // Besides plain syntax errors these hold nesting far past the limit, a string with a byte that
  // is not UTF-8, and a complete object followed by a stray brace, which is refused because
  // trailing text is not allowed by default.
  const std::string cases[] = {"", "{", "{\"a\":}", "[1,]", "nul", std::string(100000, '['), "\"\xff\"", "{\"a\": 1}}"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_TRUE(ParseJSON(text).err);
  }
}

}  // namespace
}  // namespace decode
