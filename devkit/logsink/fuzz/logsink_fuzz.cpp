// libFuzzer target: the log sink's decoding of one PutLogs body. The input is
//   <x-log-compresstype> "\n" <x-log-bodyrawsize> "\n" <body>
// (a missing line break leaves the later parts empty). Checked for every
// input:
//  - nothing crashes or reads outside the body, whatever the declared raw
//    size; a refusal carries a 4xx status and an error code, and no entry;
//  - an accepted raw body, compressed as lz4 block and as zlib stream with
//    its length declared, is accepted with the same entries; an accepted
//    compressed body, decompressed, is accepted raw with the same entries;
//  - every accepted entry shows as one valid JSON object.
#include <lz4.h>
#include <zlib.h>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devkit/logsink/sink.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "logsink_fuzz: %s\n", what);
  std::abort();
}

bool SameEntries(const logsink::DecodedBody& a, const logsink::DecodedBody& b) {
  if (a.entries.size() != b.entries.size() || a.raw_size != b.raw_size) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const logsink::SinkEntry& x = a.entries[i];
    const logsink::SinkEntry& y = b.entries[i];
    if (x.topic != y.topic || x.source != y.source || x.time != y.time || x.contents != y.contents ||
        x.tags != y.tags) {
      return false;
    }
  }
  return true;
}

std::string_view Line(std::string_view* in) {
  const size_t nl = in->find('\n');
  std::string_view line = in->substr(0, nl);
  *in = nl == std::string_view::npos ? std::string_view() : in->substr(nl + 1);
  return line;
}

std::string Lz4(std::string_view raw) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  const int n =
      LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  Check(n > 0, "lz4 cannot compress an accepted body");
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Zlib(std::string_view raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  Check(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) == Z_OK,
        "zlib cannot compress an accepted body");
  out.resize(n);
  return out;
}

// The uncompressed bytes of an accepted compressed body.
std::string Raw(std::string_view compress, int64_t raw_size, std::string_view body) {
  std::string raw(static_cast<size_t>(raw_size), '\0');
  if (compress == "lz4") {
    const int n =
        LZ4_decompress_safe(body.data(), raw.data(), static_cast<int>(body.size()), static_cast<int>(raw.size()));
    Check(n == raw_size, "an accepted lz4 body does not decompress");
  } else {
    uLongf n = raw.size();
    Check(uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                     static_cast<uLong>(body.size())) == Z_OK &&
              n == raw.size(),
          "an accepted zlib body does not decompress");
  }
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protobuf runtime logs every LogGroup that lacks a required field.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view compress = Line(&in);
  const std::string_view raw_size = Line(&in);
  const std::string_view body = in;

  const logsink::DecodedBody got = logsink::DecodeBody(compress, raw_size, body);
  if (!got.error_code.empty()) {
    Check(got.status >= 400 && got.status < 500, "a refusal without a 4xx status");
    Check(got.entries.empty(), "a refusal with entries");
    return 0;
  }
  Check(got.status == 200, "an accepted body without status 200");
  for (const logsink::SinkEntry& e : got.entries) {
    Check(!e.contents.empty(), "an accepted log without contents");
    const nlohmann::json shown = nlohmann::json::parse(logsink::Sink::ToJson(e), nullptr, false);
    Check(!shown.is_discarded(), "an entry does not show as JSON");
    Check(shown["contents"].size() == e.contents.size(), "the JSON line shows a different number of contents");
  }

  if (compress.empty()) {
    const std::string size_text = std::to_string(body.size());
    Check(SameEntries(logsink::DecodeBody("lz4", size_text, Lz4(body)), got), "the lz4 form reads otherwise");
    Check(SameEntries(logsink::DecodeBody("deflate", size_text, Zlib(body)), got), "the zlib form reads otherwise");
  } else {
    const std::string raw = Raw(compress, got.raw_size, body);
    Check(SameEntries(logsink::DecodeBody("", "", raw), got), "the decompressed body reads otherwise");
  }
  return 0;
}
