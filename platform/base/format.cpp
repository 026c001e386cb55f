/*
 * Turns typed values into text for printf-like formatting and for plain concatenation. FormatTo
 * parses a directive into a FmtSpec and calls the write function of the next argument with it; the
 * Write functions build the body and normally finish in Pad, which applies the width. WriteDesc
 * does the same for composite values by walking their TypeDesc and calling itself for the parts.
 * Mistakes in a format do not stop the output: they appear in the text as marks that start with
 * "%!".
 */
#include "platform/base/format.h"

#include "platform/base/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace base {

// Prints the fewest digits that read back as the same value, and lets the decimal exponent choose
// the notation. Exponents from -4 to 5 give fixed form: 100000 stays "100000" and 0.0001 stays
// "0.0001", but 1000000 becomes "1e+06" and 0.00001 becomes "1e-05".
std::string ShortestFloat(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A 32-bit value must be narrowed back first. As a double, the float nearest 0.1 would print as
  // 0.10000000149011612 instead of 0.1.
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string ex = sci.substr(e + 1);
    char sign = '+';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
      sign = ex[0];
      ex = ex.substr(1);
    }
    // Leading zeros of the exponent go, but at least two digits stay: 05 remains 05 and 100 keeps
    // all three.
    size_t lead = 0;
    while (ex.size() - lead > 2 && ex[lead] == '0') ++lead;
    std::string out = mant;
    out.push_back('e');
    out.push_back(sign);
    if (ex.size() - lead < 2) out.push_back('0');
    out.append(ex, lead, std::string::npos);
    return out;
  }
  // The exponent range tested above keeps the fixed form short, so it fits in buf.
  r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace base

namespace base::fmt_detail {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). The two bytes C3 A9 of
// "é" count as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Appends body, filled up to spec.width characters; a negative width means none was given. Zero
// filling needs numeric as well as the flag, so text is filled with blanks.
void Pad(std::string& out, std::string_view body, const FmtSpec& spec, bool numeric = false) {
  if (spec.width < 0) {
    out.append(body);
    return;
  }
  size_t len = RuneCount(body);
  // The width is a minimum: a longer body is written whole, never cut.
  if (len >= static_cast<size_t>(spec.width)) {
    out.append(body);
    return;
  }
  size_t fill = spec.width - len;
  // Tested before zero, so left alignment wins when both flags are set; zeros on the right would
  // change a number.
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 6, "-42" has a fill of 3 and becomes "-", "000", "42", that is "-00042".
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 when invalid.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) { return DecodeUtf8(s.substr(i), len); }

// The first `n` characters of `s` (a precision counts characters; a byte
// that starts no well-formed sequence counts as one).
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Moves by whole characters, so the cut never splits a well-formed sequence. Text shorter than n
  // characters comes back complete.
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    // The raw first byte, kept because r is negative for an invalid byte and could not supply the
    // hex digits.
    unsigned char c = s[i];
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {  // also an invalid byte (r < 0)
      out += "\\x";
      // Two hex digits, high half first: byte 0x1B gives \x1b. Control characters and invalid
      // bytes are one byte long here, so c covers them fully.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Shows a verb that does not fit the type together with the value, so the mistake can be read in
// the output: true under %d gives "%!d(bool=true)".
void BadVerb(std::string& out, const FmtSpec& spec, const char* type_name, std::string_view value) {
  out += "%!";
  out.push_back(spec.verb);
  out.push_back('(');
  out += type_name;
  out.push_back('=');
  out.append(value);
  out.push_back(')');
}

// Takes sign and magnitude apart, so signed and unsigned values of the full 64-bit range share one
// path.
void WriteInteger(std::string& out, bool neg, uint64_t mag, const FmtSpec& spec, const char* type_name) {
  // Flags missing from this test (minus, zero, sharp) change nothing in a decimal without a width,
  // so the shortcut gives the same text as the long path.
  if ((spec.verb == 'v' || spec.verb == 'd') && spec.width < 0 && spec.prec < 0 && !spec.plus && !spec.space) {
    // The common plain decimal, written in place.
    char digits[24];
    // The largest magnitude has 20 digits; with a sign that is 21 characters, within the 24
    // available.
    char* p = digits;
    if (neg) *p++ = '-';
    p = std::to_chars(p, digits + sizeof digits, mag).ptr;
    out.append(digits, static_cast<size_t>(p - digits));
    return;
  }
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'v':
    case 'd': break;
    case 'x': base = 16; break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string s;
      // The clamp comes before the cast to 32 bits. Otherwise 4294967361 (2^32 + 65) would wrap to
      // 65 and show as "A"; now it becomes 0x110000, one past the last code point.
      AppendUtf8(s, neg ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(mag, 0x110000)));
      Pad(out, s, spec);
      return;
    }
    case 'q': {
      std::string r, s;
      AppendUtf8(r, neg ? 0xFFFD : static_cast<uint32_t>(std::min<uint64_t>(mag, 0x110000)));
      s.push_back('\'');
      s += r;
      s.push_back('\'');
      Pad(out, s, spec);
      return;
    }
    default: {
      std::string v = neg ? "-" : "";
      v += std::to_string(mag);
      BadVerb(out, spec, type_name, v);
      return;
    }
  }
  // Binary is the longest form, with up to 64 digits.
  char digits[70];
  auto res = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body;
  if (neg) body.push_back('-');
  else if (spec.plus) body.push_back('+');
  else if (spec.space) body.push_back(' ');
  // The order is sign, prefix, precision zeros, digits: -255 under %#x gives "-0xff".
  if (spec.sharp && base == 16) body += upper ? "0X" : "0x";
  if (spec.sharp && base == 8) body += "0";
  std::string_view d(digits, res.ptr - digits);
  // For integers a precision is the least number of digits, not counting the sign: 42 under %.5d
  // gives "00042".
  if (spec.prec >= 0 && d.size() < static_cast<size_t>(spec.prec)) body.append(spec.prec - d.size(), '0');
  for (char c : d) body.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
  FmtSpec s = spec;
  // A precision already settles the zeros, so the width is filled with blanks: 7 under %08.3d
  // becomes five blanks and "007".
  if (spec.prec >= 0) s.zero = false;
  Pad(out, body, s, true);
}

}  // namespace

void WriteString(std::string& out, std::string_view s, const FmtSpec& spec, const char* type_name) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      if (spec.prec >= 0) {
        // Cut before padding, so the width applies to the shortened text.
        s = FirstRunes(s, static_cast<size_t>(spec.prec));
      }
      Pad(out, s, spec);
      return;
    }
    case 'q': {
      // A precision cuts the text to that many characters before quoting.
      if (spec.prec >= 0) s = FirstRunes(s, static_cast<size_t>(spec.prec));
      std::string q;
      AppendQuoted(q, s);
      Pad(out, q, spec);
      return;
    }
    case 'x':
    case 'X': {
      const char* hex = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      // Works on bytes, not characters, so "é" becomes "c3a9".
      for (unsigned char c : s) {
        h.push_back(hex[c >> 4]);
        h.push_back(hex[c & 15]);
      }
      Pad(out, h, spec);
      return;
    }
    default: BadVerb(out, spec, type_name, s);
  }
}

void WriteSigned(std::string& out, int64_t v, const FmtSpec& spec, const char* type_name) {
  bool neg = v < 0;
  // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart:
  // -9223372036854775808 yields 9223372036854775808 without signed overflow.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  WriteInteger(out, neg, mag, spec, type_name);
}

void WriteUnsigned(std::string& out, uint64_t v, const FmtSpec& spec, const char* type_name) {
  WriteInteger(out, false, v, spec, type_name);
}

void WriteFloat(std::string& out, double v, const FmtSpec& spec, bool is32) {
  std::string body;
  switch (spec.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (spec.prec < 0) {
        // Without a precision the shortest form is used, so 'G' also gives a lower-case exponent
        // on this path.
        body = ShortestFloat(v, is32);
      } else {
        char buf[512];
        std::snprintf(buf, sizeof buf, spec.verb == 'G' ? "%.*G" : "%.*g", spec.prec, v);
        body = buf;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      char f[8] = "%.*";
      // Puts the verb behind "%.*", so 'e' makes the format "%.*e"; the star takes the precision
      // from the argument list.
      f[3] = spec.verb;
      f[4] = 0;
      // Fixed notation needs the room: the largest double has 309 digits before the point.
      char buf[512];
      std::snprintf(buf, sizeof buf, f, spec.prec < 0 ? 6 : spec.prec, v);
      body = buf;
      break;
    }
    default: BadVerb(out, spec, is32 ? "float32" : "float64", ShortestFloat(v, is32)); return;
  }
  char sign = 0;
  // Plus wins over space, and a body that already has a sign, such as "+Inf", gets no second one.
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') sign = '+';
  else if (spec.space && !body.empty() && body[0] != '-') sign = ' ';
  if (sign) {
    std::string signed_body(1, sign);
    signed_body += body;
    body.swap(signed_body);
  }
  // Infinities and NaN are not numeric for Pad, so the zero flag fills them with blanks.
  Pad(out, body, spec, std::isfinite(v));
}

void WriteBool(std::string& out, bool v, const FmtSpec& spec) {
  if (spec.verb != 'v' && spec.verb != 't') {
    BadVerb(out, spec, "bool", v ? "true" : "false");
    return;
  }
  Pad(out, v ? "true" : "false", spec);
}

// Stands for absent errors and null pointers. Verbs other than v and s give a mark such as
// "%!d(<nil>)".
void WriteNil(std::string& out, const FmtSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 's') {
    Pad(out, "<nil>", spec);
  } else {
    out += "%!";
    out.push_back(spec.verb);
    out += "(<nil>)";
  }
}

void WriteError(std::string& out, const Error& e, const FmtSpec& spec) {
  if (!e) {
    WriteNil(out, spec);
    return;
  }
  WriteString(out, e.text(), spec, "error");
}

namespace {

// Refers to a key and value by address without copying them, so the map must not change while
// entries are in use.
struct MapEntry {
  const void* k;
  const void* v;
};

// Orders keys by value according to their kind, with false before true. Kinds without a case here
// compare by address, so their order does not follow from their contents.
bool KeyLess(const TypeDesc* kt, const void* a, const void* b) {
  switch (kt->kind) {
    case Kind::kString: return *static_cast<const std::string*>(a) < *static_cast<const std::string*>(b);
    case Kind::kBool: return !*static_cast<const bool*>(a) && *static_cast<const bool*>(b);
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: return LoadSigned(kt->kind, a) < LoadSigned(kt->kind, b);
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: return LoadUnsigned(kt->kind, a) < LoadUnsigned(kt->kind, b);
    case Kind::kFloat32: return *static_cast<const float*>(a) < *static_cast<const float*>(b);
    case Kind::kFloat64: return *static_cast<const double*>(a) < *static_cast<const double*>(b);
    default: return a < b;
  }
}

}  // namespace

// Writes a value of the type t describes, recursing into lists, maps, records and pointers. The
// same spec reaches the parts, so verb, flags and width act on the elements and not on the whole:
// the list 1, 2 under %3d gives "[  1   2]".
void WriteDesc(std::string& out, const TypeDesc* t, const void* v, const FmtSpec& spec, int depth) {
  switch (t->kind) {
    case Kind::kBool: WriteBool(out, *static_cast<const bool*>(v), spec); return;
    case Kind::kInt8: WriteSigned(out, *static_cast<const int8_t*>(v), spec, "int8"); return;
    case Kind::kInt16: WriteSigned(out, *static_cast<const int16_t*>(v), spec, "int16"); return;
    case Kind::kInt32: WriteSigned(out, *static_cast<const int32_t*>(v), spec, "int32"); return;
    case Kind::kInt64: WriteSigned(out, *static_cast<const int64_t*>(v), spec, "int64"); return;
    case Kind::kUint8: WriteUnsigned(out, *static_cast<const uint8_t*>(v), spec, "uint8"); return;
    case Kind::kUint16: WriteUnsigned(out, *static_cast<const uint16_t*>(v), spec, "uint16"); return;
    case Kind::kUint32: WriteUnsigned(out, *static_cast<const uint32_t*>(v), spec, "uint32"); return;
    case Kind::kUint64: WriteUnsigned(out, *static_cast<const uint64_t*>(v), spec, "uint64"); return;
    case Kind::kFloat32: WriteFloat(out, *static_cast<const float*>(v), spec, true); return;
    case Kind::kFloat64: WriteFloat(out, *static_cast<const double*>(v), spec, false); return;
    case Kind::kString: WriteString(out, *static_cast<const std::string*>(v), spec); return;
    case Kind::kList: {
      const TypeDesc* et = t->elem();
      size_t n = t->size(v);
      out.push_back('[');
      for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        WriteDesc(out, et, t->at(v, i), spec, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::kMap: {
      std::vector<MapEntry> entries;
      entries.reserve(t->size(v));
      t->for_each(v, &entries, [](void* ctx, const void* k, const void* val) {
        static_cast<std::vector<MapEntry>*>(ctx)->push_back({k, val});
      });
      const TypeDesc* kt = t->key();
      const TypeDesc* vt = t->elem();
      // Sorted so that the text does not depend on the order in which the map yields its entries.
      std::sort(entries.begin(), entries.end(),
                [kt](const MapEntry& a, const MapEntry& b) { return KeyLess(kt, a.k, b.k); });
      out += "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out.push_back(' ');
        WriteDesc(out, kt, entries[i].k, spec, depth + 1);
        out.push_back(':');
        WriteDesc(out, vt, entries[i].v, spec, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const FieldDesc& f : t->fields) {
        if (!first) out.push_back(' ');
        first = false;
        // Set by %+v; nested records then show their field names too, because the spec is passed
        // on unchanged.
        if (spec.plusv) {
          out.append(f.name);
          out.push_back(':');
        }
        WriteDesc(out, f.type(), f.Addr(v), spec, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::kPointer: {
      const void* p = t->deref(v);
      // Checked before anything is written, so a null pointer to a record shows no '&'.
      if (p == nullptr) {
        WriteNil(out, spec);
        return;
      }
      const TypeDesc* et = t->elem();
      if (et->kind == Kind::kRecord) out.push_back('&');
      WriteDesc(out, et, p, spec, depth + 1);
      return;
    }
  }
}

std::string Format(std::string_view fmt, const Arg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  FormatTo(out, fmt, args, n);
  return out;
}

// Appends to out and keeps what it already holds. Text between directives is copied as it stands,
// and arguments are used strictly from left to right, one for each directive except "%%".
void FormatTo(std::string& out, std::string_view fmt, const Arg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order and repeat. A zero after a minus is ignored here; a minus after
    // a zero is settled in Pad.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') spec.minus = true;
      else if (c == '+') spec.plus = true;
      else if (c == '0') spec.zero = !spec.minus;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto read_num = [&](int* dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        *dst = -1;  // '*' widths are not supported; treated as none
        return;
      }
      // Stays -1 without digits, which tells "no width" from a width of 0. For "12" it goes from
      // -1 to 1 and then to 12.
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (fmt[i] - '0');
        // The cap holds at each digit, so the next step reaches 1000009 at most and cannot
        // overflow an int.
        if (v > 100000) v = 100000;
        ++i;
      }
      *dst = v;
    };
    read_num(&spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      read_num(&spec.prec);
      // A point without digits means precision 0, unlike no point at all, which leaves the
      // precision unset.
      if (spec.prec < 0) spec.prec = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII; a multi-byte character after % is shown whole.
    char verb = fmt[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    spec.verb = verb;
    // In %+v the plus asks for field names. Clearing plus keeps numbers inside the value from
    // getting a sign.
    if (verb == 'v' && spec.plus) {
      spec.plus = false;
      spec.plusv = true;
    }
    // A directive without an argument leaves a mark such as "%!d(MISSING)", and the rest of the
    // format is still processed.
    if (argi >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    a.write(out, a.value, spec);
  }
  // Surplus arguments are listed at the end, so a format with too few directives does not lose
  // them silently.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].write(out, args[k].value, FmtSpec{});
    }
    out.push_back(')');
  }
}

std::string Concat(const Arg* args, size_t n, bool line) {
  std::string out;
  ConcatTo(out, args, n, line);
  return out;
}

void ConcatTo(std::string& out, const Arg* args, size_t n, bool line) {
  for (size_t k = 0; k < n; ++k) {
    // In line mode a blank separates all arguments. Otherwise it goes only between two neighbours
    // that are both not strings: for string, number, number, string the only blank is between the
    // numbers.
    if (k > 0 && (line || (!args[k - 1].is_string && !args[k].is_string))) out.push_back(' ');
    args[k].write(out, args[k].value, FmtSpec{});
  }
  if (line) out.push_back('\n');
}

void WriteAll(int fd, std::string_view text) {
  // One writer at a time: a text longer than a pipe's atomic write (4 KiB)
  // may be written in parts, and the parts of two threads must not mix.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  // write may accept only part of the text, so the loop drops what was taken and goes on with the
  // rest.
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again. Other errors end the loop, and the caller is not told that the rest was dropped.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace base::fmt_detail
