#include "internal/handler/kafkagame/event_decode.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/base/format.h"
#include "platform/base/utf8.h"

namespace kafkagame {
namespace {

// Byte classes inside a string literal.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// Moves `p` to the first byte in [p, end) that is not plain inside a string
// (a quote, a backslash, a control byte or a byte of 0x80 or more), eight
// bytes at a time while eight remain.
const char* SkipPlain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    // A byte's high bit ends up set where it is zero (after the xor) or
    // below 0x20, or has the high bit set itself.
    const uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
    const uint64_t hits = special & kHighs;
    if (hits != 0) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
  while (p != end && kClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
  return p;
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A byte as the error texts show it: 'x', or '\x01' when not printable.
std::string Quoted(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  return base::Sprintf("'\\x%02x'", static_cast<unsigned>(b));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What kind of JSON value starts with `c`, for the type errors.
const char* KindOf(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    default: return (c == '-' || (c >= '0' && c <= '9')) ? "number" : nullptr;
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  // Reads the document, handing each member to `put(key, value)` in the
  // order written (the callee may take the texts).
  template <class Put>
  base::Error Document(Put&& put) {
    SkipBlanks();
    if (p_ == end_) return Eof();
    if (*p_ == 'n') {
      if (base::Error e = Null()) return e;
      return Tail();  // the literal null: an empty record
    }
    if (*p_ != '{') {
      if (const char* kind = KindOf(*p_)) return base::Errorf("json: cannot unmarshal %s into an event record", kind);
      return Invalid("looking for beginning of value");
    }
    ++p_;
    SkipBlanks();
    if (p_ == end_) return Eof();
    if (*p_ == '}') {
      ++p_;
      return Tail();
    }
    std::string key, value;
    for (;;) {
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Invalid("looking for beginning of object key string");
      ++p_;
      if (base::Error e = String(&key)) return e;
      SkipBlanks();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Invalid("after object key");
      ++p_;
      SkipBlanks();
      if (p_ == end_) return Eof();
      if (*p_ == '"') {
        ++p_;
        if (base::Error e = String(&value)) return e;
      } else if (*p_ == 'n') {
        if (base::Error e = Null()) return e;
        value.clear();
      } else if (const char* kind = KindOf(*p_)) {
        return base::Errorf("json: cannot unmarshal %s into event member %q of type string", kind, key);
      } else {
        return Invalid("looking for beginning of value");
      }
      put(key, value);
      key.clear();
      value.clear();
      SkipBlanks();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        SkipBlanks();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return Tail();
      }
      return Invalid("after object key:value pair");
    }
  }

 private:
  void SkipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }

  base::Error Eof() const { return base::Error::New("unexpected end of JSON input"); }
  base::Error Invalid(const char* where) const {
    return base::Error::New("invalid character " + Quoted(*p_) + " " + where);
  }

  // Only blanks may follow the document.
  base::Error Tail() {
    SkipBlanks();
    if (p_ != end_) return Invalid("after top-level value");
    return {};
  }

  // At the 'n' of a literal null.
  base::Error Null() {
    static constexpr std::string_view kNull = "null";
    for (char want : kNull) {
      if (p_ == end_) return Eof();
      if (*p_ != want) return Invalid("in literal null (expecting 'l')");
      ++p_;
    }
    return {};
  }

  // Just after the opening quote; leaves p_ after the closing one.
  base::Error String(std::string* out) {
    const char* run = p_;
    p_ = SkipPlain(p_, end_);
    if (p_ != end_ && *p_ == '"') {  // the common case: plain ASCII, no escapes
      out->assign(run, p_);
      ++p_;
      return {};
    }
    out->assign(run, p_);
    for (;;) {
      if (p_ == end_) return Eof();
      switch (kClass[static_cast<unsigned char>(*p_)]) {
        case kPlain:
          run = p_;
          p_ = SkipPlain(p_, end_);
          out->append(run, p_);
          break;
        case kQuote: ++p_; return {};
        case kBackslash:
          if (base::Error e = Escape(out)) return e;
          break;
        case kControl: return Invalid("in string literal");
        case kHigh:
          if (base::Error e = Utf8(out)) return e;
          break;
      }
    }
  }

  // At a byte of 0x80 or more: one whole, shortest-form UTF-8 sequence of a
  // character other than a surrogate is copied; any other byte becomes
  // U+FFFD and decoding goes on with the next byte, so an event with a stray
  // byte in a text is still handled rather than dropped.
  base::Error Utf8(std::string* out) {
    const size_t len = base::Utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (len == 0) {
      out->append("\xef\xbf\xbd");
      ++p_;
      return {};
    }
    out->append(p_, len);
    p_ += len;
    return {};
  }

  // Four hex digits at p_, or -1.
  int32_t Hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(at[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  // At a backslash.
  base::Error Escape(std::string* out) {
    ++p_;
    if (p_ == end_) return Eof();
    const char c = *p_;
    ++p_;
    switch (c) {
      case '"': out->push_back('"'); return {};
      case '\\': out->push_back('\\'); return {};
      case '/': out->push_back('/'); return {};
      case 'b': out->push_back('\b'); return {};
      case 'f': out->push_back('\f'); return {};
      case 'n': out->push_back('\n'); return {};
      case 'r': out->push_back('\r'); return {};
      case 't': out->push_back('\t'); return {};
      case 'u': break;
      default: --p_; return Invalid("in string escape code");
    }
    int32_t cp = Hex4(p_);
    if (cp < 0) {
      for (int i = 0; i < 4 && p_ != end_; ++i, ++p_) {
        if (HexValue(*p_) < 0) return Invalid("in \\u hexadecimal character escape");
      }
      return Eof();
    }
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs with an immediately following low one;
      // otherwise it stands alone and reads as U+FFFD.
      int32_t low = -1;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = Hex4(p_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    base::AppendUtf8(*out, static_cast<uint32_t>(cp));
    return {};
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

base::Error DecodeEvent(std::string_view data, Event* out) {
  // Room for the members of the largest event (a CreateRoom has twenty), so
  // that filling the record does not rehash it several times over.
  constexpr size_t kMembers = 24;
  if (out->empty()) out->reserve(kMembers);
  return Decoder(data).Document([out](std::string& key, std::string& value) {
    out->insert_or_assign(std::move(key), std::move(value));  // a later duplicate wins
  });
}

std::optional<std::string> DecodeMember(std::string_view data, std::string_view name) {
  std::optional<std::string> found;
  base::Error err = Decoder(data).Document([&found, name](std::string& key, std::string& value) {
    if (key == name) found = std::move(value);  // a later duplicate wins
  });
  if (err) return std::nullopt;
  return found;
}

}  // namespace kafkagame
