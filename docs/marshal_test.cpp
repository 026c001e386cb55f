#include "docs/marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

namespace docs {
namespace {

struct Inner {
  std::string Label;
};
BASE_RECORD(Inner, BASE_FIELD(Label, R"(json:"label")"))

struct Outer {
  int64_t Id = 0;
  std::string Name;
  std::string Secret;
  std::string Note;
  bool On = false;
  std::vector<int32_t> Nums;
  std::shared_ptr<Inner> Ref;
  std::optional<Inner> Opt;
  Inner Plain;
};
BASE_RECORD(Outer, BASE_FIELD(Id, R"(yaml:"id" json:"id")"), BASE_FIELD(Name, ""), BASE_FIELD(Secret, R"(json:"-")"),
            BASE_FIELD(Note, R"(json:"note,omitempty")"), BASE_FIELD(On, R"(json:",omitempty")"),
            BASE_FIELD(Nums, R"(json:"nums")"), BASE_FIELD(Ref, R"(json:"ref")"),
            BASE_FIELD(Opt, R"(json:"opt,omitempty")"), BASE_FIELD(Plain, R"(json:"plain,omitempty")"))

std::string Json(const base::Result<std::string>& r) {
  // EXPECT does not end the test, so after an error the value is still returned and compared.
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

TEST(MarshalJSON, Scalars) {
  EXPECT_EQ(Json(MarshalJSON(true)), "true");
  EXPECT_EQ(Json(MarshalJSON(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Json(MarshalJSON(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(Json(MarshalJSON(int8_t{-5})), "-5");
  struct {
    double in;
    const char* want;
  } floats[] = {{0.0, "0"},     {1.5, "1.5"},          {-0.1, "-0.1"},
                {100.0, "100"}, {1e21, "1e+21"},       {1e20, "100000000000000000000"},
                {1e-7, "1e-7"}, {0.000001, "0.000001"}};
  for (const auto& c : floats) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Json(MarshalJSON(c.in)), c.want);
  }
  EXPECT_EQ(Json(MarshalJSON(0.1f)), "0.1");
}

TEST(MarshalJSON, StringsAreEscapedIntoValidJson) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"亲友圈 API", "\"亲友圈 API\""},
      {"</br>", R"("</br>")"},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"cut\xe4\xba", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = Json(MarshalJSON(c.in));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST(MarshalJSON, ListsAndMaps) {
  EXPECT_EQ(Json(MarshalJSON(std::vector<std::string>{})), "[]");
  EXPECT_EQ(Json(MarshalJSON(std::vector<std::string>{"https"})), R"(["https"])");
  EXPECT_EQ(Json(MarshalJSON(std::vector<std::string>{"http", "https"})), R"(["http","https"])");
  std::unordered_map<std::string, int64_t> m{{"b", 2}, {"a", 1}, {"c", 3}};
  EXPECT_EQ(Json(MarshalJSON(m)), R"({"a":1,"b":2,"c":3})");
  // Integer keys become member names, ordered as texts.
  std::map<int64_t, bool> im{{10, true}, {9, false}};
  EXPECT_EQ(Json(MarshalJSON(im)), R"({"10":true,"9":false})");
  EXPECT_EQ(Json(MarshalJSON(std::map<std::string, std::vector<int64_t>>{})), "{}");
}

TEST(MarshalJSON, RecordsFollowJsonTags) {
  Outer o;
  o.Id = 7;
  o.Name = "n";
  o.Secret = "hidden";
  o.Nums = {1, 2};
  // Note, On and Opt are empty and dropped. Ref has no omitempty, so it shows as null, and Plain
  // stays despite its omitempty because it is a record.
  EXPECT_EQ(Json(MarshalJSON(o)), R"({"id":7,"Name":"n","nums":[1,2],"ref":null,"plain":{"label":""}})");

  o.Note = "x";
  o.On = true;
  o.Ref = std::make_shared<Inner>(Inner{"r"});
  o.Opt = Inner{"o"};
  EXPECT_EQ(Json(MarshalJSON(o)),
            R"({"id":7,"Name":"n","note":"x","On":true,"nums":[1,2],"ref":{"label":"r"},"opt":{"label":"o"},)"
            R"("plain":{"label":""}})");
  // Eight characters reach just past the first member, enough to show that records nest in lists.
  EXPECT_EQ(Json(MarshalJSON(std::vector<Outer>(1))).substr(0, 8), R"([{"id":0)");
}

TEST(MarshalJSON, UnencodableValuesFail) {
  EXPECT_TRUE(MarshalJSON(std::nan("")).err);
  EXPECT_TRUE(MarshalJSON(std::numeric_limits<double>::infinity()).err);
  // The bad number is the second element, so the error has to come back out through the list.
  EXPECT_TRUE(MarshalJSON(std::vector<double>{1, -std::numeric_limits<double>::infinity()}).err);
  EXPECT_TRUE(MarshalJSON(std::map<bool, int64_t>{{true, 1}}).err);
  EXPECT_TRUE(MarshalJSON(std::map<double, int64_t>{{1.5, 1}}).err);
}

}  // namespace
}  // namespace docs
