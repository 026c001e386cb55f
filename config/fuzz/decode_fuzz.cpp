// libFuzzer target: a configuration document through the YAML or JSON
// reader and the record decoder. The first byte chooses the reader, its
// options, the tag name and the target record; the rest is the document.
// Checked for every input:
//  - no reader or decoder crashes, throws or recurses without bound; a bad
//    document is an error value with a text;
//  - the decoder's error is exactly the one Check predicts without writing;
//  - decoding the same value again into the record it filled changes
//    nothing and gives the same error (fields of the document are
//    overwritten, lists and maps emptied first, absent keys kept).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "platform/base/format.h"
#include "platform/base/record.h"
#include "platform/decode/decode.h"
#include "platform/decode/json.h"
#include "platform/decode/yaml.h"

namespace decodefuzz {

// Field kinds the service's record does not have: every integer width, both
// floating-point widths, optional sections, nested lists, maps keyed by
// numbers and switches, maps of sections.
struct Part {
  int8_t Tiny = 0;
  uint16_t Short = 0;
  float Ratio = 0;
  std::string Name;
};
BASE_RECORD(Part, BASE_FIELD(Tiny, R"(yaml:"tiny" json:"t")"), BASE_FIELD(Short, R"(yaml:"short")"),
            BASE_FIELD(Ratio, R"(yaml:"ratio")"), BASE_FIELD(Name, ""))

struct Wide {
  int16_t I16 = 0;
  int32_t I32 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  bool On = false;
  std::optional<Part> Opt;
  std::shared_ptr<Part> Ptr;
  std::vector<std::vector<int32_t>> Grid;
  std::vector<Part> Parts;
  std::unordered_map<int8_t, bool> Flags;
  std::map<bool, std::string> Switches;
  std::map<int64_t, double> ByNumber;
  std::map<std::string, std::shared_ptr<Part>> Named;
  std::optional<std::vector<std::string>> Maybe;
  std::string Skipped;
};
BASE_RECORD(Wide, BASE_FIELD(I16, R"(yaml:"i16")"), BASE_FIELD(I32, R"(yaml:"i32" json:"int32")"),
            BASE_FIELD(U8, R"(yaml:"u8")"), BASE_FIELD(U32, R"(yaml:"u32")"), BASE_FIELD(U64, R"(yaml:"u64")"),
            BASE_FIELD(F64, R"(yaml:"f64")"), BASE_FIELD(On, R"(yaml:"on")"), BASE_FIELD(Opt, R"(yaml:"opt")"),
            BASE_FIELD(Ptr, R"(yaml:"ptr")"), BASE_FIELD(Grid, R"(yaml:"grid")"), BASE_FIELD(Parts, R"(yaml:"parts")"),
            BASE_FIELD(Flags, R"(yaml:"flags")"), BASE_FIELD(Switches, R"(yaml:"switches")"),
            BASE_FIELD(ByNumber, R"(yaml:"bynumber")"), BASE_FIELD(Named, R"(yaml:"named")"),
            BASE_FIELD(Maybe, R"(yaml:"maybe")"), BASE_FIELD(Skipped, R"(yaml:"-" json:"-")"))

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

std::string ErrorText(const base::Error& e) { return e ? e.text() : std::string("<none>"); }

template <class T>
void DecodeInto(const decode::Value& v, std::string_view tag) {
  const base::Error predicted = decode::Check(v, base::TypeOf<T>(), tag);
  T record;
  const base::Error first = decode::Decode(v, &record, tag);
  Check(ErrorText(first) == ErrorText(predicted), "Decode and Check report different errors");
  const std::string once = base::Sprintf("%+v", record);
  const base::Error second = decode::Decode(v, &record, tag);
  Check(ErrorText(second) == ErrorText(first), "a second decoding reports another error");
  Check(base::Sprintf("%+v", record) == once, "a second decoding changed the record");
}

}  // namespace decodefuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace decodefuzz;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);

  base::Result<decode::Value> parsed;
  if ((mode & 1) == 0) {
    parsed = decode::ParseYAML(doc);
  } else {
    decode::JSONOptions options;
    options.allow_trailing = (mode & 2) != 0;
    options.keep_integers = (mode & 4) != 0;
    parsed = decode::ParseJSON(doc, options);
  }
  if (parsed.err) {
    Check(!parsed.err.text().empty(), "a reader error without a text");
    return 0;
  }
  const decode::Value& v = parsed.value;
  (void)v.ShortText();

  static constexpr std::string_view kTags[] = {"yaml", "json", "config", ""};
  const std::string_view tag = kTags[(mode >> 3) & 3];
  if ((mode & 0x20) == 0) {
    DecodeInto<config::EntityServer>(v, tag);
  } else {
    DecodeInto<Wide>(v, tag);
  }
  return 0;
}
