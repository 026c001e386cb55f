#include "lib/utils/escape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/format.h"
#include "platform/base/utf8.h"

namespace utils {

namespace {

constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool IsCSSSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsJSIdentPart(unsigned char c) {
  return c == '$' || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(Lower(c));
  return out;
}

// A set of bytes to stop at, found 16 bytes at a time where SSE2 is there:
// up to 16 single bytes, plus optionally every byte from 0x80 up.
class StopSet {
 public:
  static constexpr int kMaxNeedles = 16;

  void Add(unsigned char b) {
    if (member_[b]) return;
    member_[b] = true;
    if (b >= 0x80 && high_) return;
    if (++count_ > kMaxNeedles) return;  // too many to compare: Scan goes byte by byte
    needle_bytes_[count_ - 1] = b;
    // Unused needles repeat the first one, so a fixed count can be compared.
    for (int k = count_; k < kMaxNeedles; ++k) needle_bytes_[k] = needle_bytes_[0];
#if defined(__SSE2__)
    for (int k = 0; k < kMaxNeedles; ++k) needles_[k] = _mm_set1_epi8(static_cast<char>(needle_bytes_[k]));
#endif
  }
  void AddHigh() {
    high_ = true;
    for (int b = 0x80; b < 0x100; ++b) member_[b] = true;
  }
  bool Has(unsigned char b) const { return member_[b]; }
  // The needle count Scan<N> must be given: 8 or 16.
  int width() const { return count_ <= 8 ? 8 : 16; }

  // Calls at(i) for each member byte s[i], in order; at returns how many
  // bytes it took (at least 1), and scanning resumes after them.
  template <int N, class At>
  void Scan(std::string_view s, At&& at) const {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    while (count_ <= kMaxNeedles && i + 16 <= n) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i hit = high_ ? chunk : _mm_setzero_si128();  // the high bit marks bytes >= 0x80
      for (int k = 0; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, needles_[k]));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      size_t end = i + 16;
      while (mask != 0) {
        const size_t pos = i + static_cast<size_t>(__builtin_ctz(mask));
        const size_t next = pos + at(pos);
        if (next >= end) {
          end = next;
          break;
        }
        mask &= ~0u << (next - i);
      }
      i = end;
    }
#endif
    while (i < n) {
      if (member_[static_cast<unsigned char>(p[i])]) {
        i += at(i);
      } else {
        ++i;
      }
    }
  }

 private:
  std::array<bool, 256> member_{};
  std::array<unsigned char, kMaxNeedles> needle_bytes_{};
#if defined(__SSE2__)
  __m128i needles_[kMaxNeedles] = {};
#endif
  int count_ = 0;
  bool high_ = false;
};

// A replacement table by code point. Every entry below U+0080 is a fixed
// text of at most 8 bytes (kept zero-padded to 8 so it can be stored in one
// move); above it only the no-space ranges and the line separators are
// replaced.
struct Replacements {
  std::array<std::array<char, 8>, 128> ascii{};
  std::array<uint8_t, 128> ascii_len{};
  bool nospace_ranges = false;   // U+FDD0-U+FDEF, U+FFF0-U+FFFF (incl. invalid bytes) as "&#x%x;"
  bool line_separators = false;  // U+2028, U+2029 as \u2028, \u2029
  StopSet stops;

  void Set(unsigned char c, std::string_view repl) {
    ascii[c] = {};
    std::memcpy(ascii[c].data(), repl.data(), repl.size());
    ascii_len[c] = static_cast<uint8_t>(repl.size());
  }
  Replacements& Finish() {
    for (int c = 0; c < 128; ++c) {
      if (ascii_len[c] != 0) stops.Add(static_cast<unsigned char>(c));
    }
    if (nospace_ranges) stops.AddHigh();
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; E2 never continues a
    // sequence, so stopping at it is enough.
    if (line_separators) stops.Add(0xE2);
    return *this;
  }
};

bool InNospaceRange(int32_t r) { return (r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF); }

// The replacement of the character at s[i] (length 0 when it is copied),
// written to the 8 bytes at `buf` (always all 8), and its width in bytes.
inline size_t ReplacementAt(const Replacements& t, std::string_view s, size_t i, size_t* width, char* buf) {
  const unsigned char b = s[i];
  *width = 1;
  if (b < 0x80) {
    std::memcpy(buf, t.ascii[b].data(), 8);
    return t.ascii_len[b];
  }
  int32_t r = base::DecodeUtf8(s.substr(i), width);
  if (r < 0) r = 0xFFFD;
  if (t.line_separators && (r == 0x2028 || r == 0x2029)) {
    std::memcpy(buf, r == 0x2028 ? "\\u2028\0" : "\\u2029\0", 8);
    return 6;
  }
  if (t.nospace_ranges && InNospaceRange(r)) {
    // Four hex digits: "&#xfdd0;" is exactly 8 bytes.
    static const char kHex[] = "0123456789abcdef";
    const char rep[8] = {'&',          '#', 'x', kHex[(r >> 12) & 15], kHex[(r >> 8) & 15], kHex[(r >> 4) & 15],
                         kHex[r & 15], ';'};
    std::memcpy(buf, rep, 8);
    return 8;
  }
  return 0;
}

// Copies `s`, replacing what `t` names; unreplaced stretches are copied as
// they are and an invalid UTF-8 byte counts as one byte. The first pass
// measures, so the result is allocated once; the input itself is returned
// when nothing is replaced.
template <int N>
std::string ReplaceWith(std::string_view s, const Replacements& t) {
  char rep[8];
  size_t extra = 0;
  bool any = false;
  t.stops.Scan<N>(s, [&](size_t i) {
    size_t w;
    const size_t len = ReplacementAt(t, s, i, &w, rep);
    if (len != 0) {
      any = true;
      extra += len - w;  // no replacement is shorter than what it replaces
    }
    return w;
  });
  if (!any) return std::string(s);
  // 16 bytes of room past the end for the fixed-size moves below.
  const size_t size = s.size() + extra;
  std::string out(size + 16, '\0');
  char* d = out.data();
  const char* p = s.data();
  const size_t n = s.size();
  size_t written = 0;
  t.stops.Scan<N>(s, [&](size_t i) {
    size_t w;
    const size_t len = ReplacementAt(t, s, i, &w, rep);
    if (len == 0) return w;
    // Short stretches and the replacement move in fixed sizes; the bytes
    // written past them are overwritten next or cut by the final resize.
    const size_t stretch = i - written;
    if (stretch <= 16 && written + 16 <= n) {
      std::memcpy(d, p + written, 16);
    } else {
      std::memcpy(d, p + written, stretch);
    }
    std::memcpy(d + stretch, rep, 8);
    d += stretch + len;
    written = i + w;
    return w;
  });
  std::memcpy(d, p + written, n - written);
  out.resize(size);
  return out;
}

// As ReplaceWith, with the needle count the table needs.
std::string Replace(std::string_view s, const Replacements& t) {
  return t.stops.width() == 8 ? ReplaceWith<8>(s, t) : ReplaceWith<16>(s, t);
}

struct Tables {
  Replacements html, html_norm, nospace, nospace_norm, js_str, js_str_norm, js_regexp;
  std::array<std::string_view, 128> css{};
  StopSet css_stops;
};

void SetHTML(Replacements& t, bool norm) {
  t.Set(0, "\xEF\xBF\xBD");  // U+FFFD itself
  t.Set('"', "&#34;");
  if (!norm) t.Set('&', "&amp;");
  t.Set('\'', "&#39;");
  t.Set('+', "&#43;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  t.Finish();
}

void SetNospace(Replacements& t, bool norm) {
  t.Set(0, "&#xfffd;");
  t.Set('\t', "&#9;");
  t.Set('\n', "&#10;");
  t.Set('\v', "&#11;");
  t.Set('\f', "&#12;");
  t.Set('\r', "&#13;");
  t.Set(' ', "&#32;");
  t.Set('"', "&#34;");
  if (!norm) t.Set('&', "&amp;");
  t.Set('\'', "&#39;");
  t.Set('+', "&#43;");
  t.Set('<', "&lt;");
  t.Set('=', "&#61;");
  t.Set('>', "&gt;");
  t.Set('`', "&#96;");
  t.nospace_ranges = true;
  t.Finish();
}

void SetJSStr(Replacements& t, bool norm) {
  t.Set(0, "\\0");
  t.Set('\t', "\\t");
  t.Set('\n', "\\n");
  t.Set('\v', "\\x0b");
  t.Set('\f', "\\f");
  t.Set('\r', "\\r");
  t.Set('"', "\\x22");
  t.Set('&', "\\x26");
  t.Set('\'', "\\x27");
  t.Set('+', "\\x2b");
  t.Set('/', "\\/");
  t.Set('<', "\\x3c");
  t.Set('>', "\\x3e");
  if (!norm) t.Set('\\', "\\\\");
  t.line_separators = true;
}

const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables();
    SetHTML(t->html, false);
    SetHTML(t->html_norm, true);
    SetNospace(t->nospace, false);
    SetNospace(t->nospace_norm, true);
    SetJSStr(t->js_str, false);
    t->js_str.Finish();
    SetJSStr(t->js_str_norm, true);
    t->js_str_norm.Finish();
    SetJSStr(t->js_regexp, false);
    t->js_regexp.Set('$', "\\$");
    t->js_regexp.Set('(', "\\(");
    t->js_regexp.Set(')', "\\)");
    t->js_regexp.Set('*', "\\*");
    t->js_regexp.Set('-', "\\-");
    t->js_regexp.Set('.', "\\.");
    t->js_regexp.Set('?', "\\?");
    t->js_regexp.Set('[', "\\[");
    t->js_regexp.Set(']', "\\]");
    t->js_regexp.Set('^', "\\^");
    t->js_regexp.Set('{', "\\{");
    t->js_regexp.Set('|', "\\|");
    t->js_regexp.Set('}', "\\}");
    t->js_regexp.Finish();

    auto& c = t->css;
    c[0] = "\\0";
    c['\t'] = "\\9";
    c['\n'] = "\\a";
    c['\f'] = "\\c";
    c['\r'] = "\\d";
    c['"'] = "\\22";
    c['&'] = "\\26";
    c['\''] = "\\27";
    c['('] = "\\28";
    c[')'] = "\\29";
    c['+'] = "\\2b";
    c['/'] = "\\2f";
    c[':'] = "\\3a";
    c[';'] = "\\3b";
    c['<'] = "\\3c";
    c['>'] = "\\3e";
    c['\\'] = "\\\\";
    c['{'] = "\\7b";
    c['}'] = "\\7d";
    for (int k = 0; k < 128; ++k) {
      if (!c[k].empty()) t->css_stops.Add(static_cast<unsigned char>(k));
    }
    return t;
  }();
  return *tables;
}

const Value& Follow(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Value::Kind::kRef && p->RefTarget() != nullptr) p = p->RefTarget();
  return *p;
}

bool IsTextKind(const Value& v) { return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kTyped; }

// A JSON number: the shortest digits that read back as `v`, in exponent
// form for very small and very large magnitudes ("1e-7", "1e+21").
void AppendJSONFloat(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    // "1e-07" -> "1e-7".
    const size_t e = s.find('e');
    out.append(s.substr(0, e + 2));
    std::string_view exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

std::string EscapeJSONComment(std::string text) {
  // The text goes inside /* */: no "*/" may end the comment early.
  size_t pos = 0;
  while ((pos = text.find("*/", pos)) != std::string::npos) {
    text.replace(pos, 2, "* /");
    pos += 3;
  }
  return text;
}

std::string HTMLReplace(std::string_view s, bool norm) {
  const Tables& t = GetTables();
  return Replace(s, norm ? t.html_norm : t.html);
}

}  // namespace

void InitTextTables() {
  detail::InitStripTables();
  detail::InitEscapeTables();
}

void detail::InitEscapeTables() {
  (void)GetTables();
  (void)EscaperFuncs();
  (void)EscaperEquivalents();
  (void)RedundantEscapers();
}

void AppendDefaultForm(std::string& out, const Value& value) {
  const Value& v = Follow(value);
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kRef:  // an empty reference
      out += "<nil>";
      return;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += base::Sprint(v.AsInt()); return;
    case Value::Kind::kUint: out += base::Sprint(v.AsUint()); return;
    case Value::Kind::kFloat: out += base::Sprint(v.AsFloat()); return;
    case Value::Kind::kText:
    case Value::Kind::kTyped: out += v.AsText(); return;
    case Value::Kind::kError: out += v.AsError() ? v.AsError().text() : std::string("<nil>"); return;
    case Value::Kind::kObject:
      if (const Stringer* s = v.AsStringer()) {
        out += s->String();
      } else {
        auto r = v.AsMarshaler()->MarshalJSON();
        out += r.err ? r.err.text() : r.value;
      }
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDefaultForm(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendDefaultForm(out, e);
      }
      out.push_back(']');
      return;
    }
  }
}

Stringified stringify(std::span<const Value> args) {
  Stringified r;
  if (args.size() == 1) {
    const Value& v = Follow(args[0]);
    if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kTyped) {
      r.kind = v.kind() == Value::Kind::kTyped ? v.TypedKind() : ContentKind::kPlain;
      r.borrowed = &v.AsText();
      return r;
    }
  }
  bool prev_text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool text = IsTextKind(Follow(args[i]));
    if (i > 0 && !text && !prev_text) r.owned.push_back(' ');
    AppendDefaultForm(r.owned, args[i]);
    prev_text = text;
  }
  return r;
}

base::Error detail::AppendJSON(std::string& out, const Value& value) {
  const Value& v = Follow(value);
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kRef: out += "null"; return {};
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return {};
    case Value::Kind::kInt: out += std::to_string(v.AsInt()); return {};
    case Value::Kind::kUint: out += std::to_string(v.AsUint()); return {};
    case Value::Kind::kFloat: {
      const double d = v.AsFloat();
      if (!std::isfinite(d)) return base::Errorf("json: unsupported number: %v", d);
      AppendJSONFloat(out, d);
      return {};
    }
    case Value::Kind::kText:
    case Value::Kind::kTyped: base::AppendJSONString(out, v.AsText()); return {};
    case Value::Kind::kError:
      if (!v.AsError()) {
        out += "null";
      } else {
        base::AppendJSONString(out, v.AsError().text());
      }
      return {};
    case Value::Kind::kObject:
      if (const JSONMarshaler* m = v.AsMarshaler()) {
        auto r = m->MarshalJSON();
        if (r.err) return r.err;
        out += r.value;
      } else {
        base::AppendJSONString(out, v.AsStringer()->String());
      }
      return {};
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (base::Error err = AppendJSON(out, e)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        base::AppendJSONString(out, k);
        out.push_back(':');
        if (base::Error err = AppendJSON(out, e)) return err;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

std::string htmlEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  if (s.kind == ContentKind::kHTML) return std::string(s.text());
  return HTMLReplace(s.text(), false);
}

std::string rcdataEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  return HTMLReplace(s.text(), s.kind == ContentKind::kHTML);
}

std::string attrEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  if (s.kind == ContentKind::kHTML) return HTMLReplace(StripTags(s.text()), true);
  return HTMLReplace(s.text(), false);
}

std::string htmlNospaceEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  const Tables& t = GetTables();
  if (s.kind == ContentKind::kHTML) return Replace(StripTags(s.text()), t.nospace_norm);
  return Replace(s.text(), t.nospace);
}

std::string commentEscaper(std::span<const Value> /*args*/) { return std::string(); }

std::string htmlNameFilter(std::span<const Value> args) {
  Stringified s = stringify(args);
  if (s.kind == ContentKind::kHTMLAttr) return std::string(s.text());
  // An empty name would let the value that follows bind to the attribute
  // before it.
  if (s.text().empty()) return std::string(kFilterFailsafe);
  std::string name = LowerASCII(s.text());
  if (attrType(name) != ContentKind::kPlain) return std::string(kFilterFailsafe);
  for (unsigned char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFilterFailsafe);
  }
  return name;
}

std::string cssEscaper(std::span<const Value> args) {
  Stringified st = stringify(args);
  const std::string_view s = st.text();
  const Tables& t = GetTables();
  std::string out;
  bool any = false;
  size_t written = 0;
  t.css_stops.Scan<16>(s, [&](size_t i) -> size_t {
    const std::string_view repl = t.css[static_cast<unsigned char>(s[i])];
    if (!any) {
      out.reserve(s.size() + s.size() / 2 + 16);
      any = true;
    }
    out.append(s.data() + written, i - written);
    out.append(repl);
    written = i + 1;
    // A hex digit or white space after the escape would be read as part of it.
    if (repl != "\\\\" && (written == s.size() || IsHex(s[written]) || IsCSSSpace(s[written]))) out.push_back(' ');
    return 1;
  });
  if (!any) return std::string(s);
  out.append(s.data() + written, s.size() - written);
  return out;
}

std::string cssValueFilter(std::span<const Value> args) {
  Stringified st = stringify(args);
  if (st.kind == ContentKind::kCSS) return std::string(st.text());
  std::string b = decodeCSS(st.text());
  // Values must not hold unbalanced brackets or quotes (a browser recovering
  // from a bad declaration would restart parsing inside them), comments or
  // escapes.
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}': return std::string(kFilterFailsafe);
      case '-':
        if (i != 0 && b[i - 1] == '-') return std::string(kFilterFailsafe);
        break;
      default:
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_') {
          id.push_back(static_cast<char>(Lower(c)));
        }
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return std::string(kFilterFailsafe);
  }
  return b;
}

std::string jsValEscaper(std::span<const Value> args) {
  std::string enc;
  base::Error err;
  if (args.size() == 1) {
    const Value& v = Follow(args[0]);
    if (v.kind() == Value::Kind::kTyped && v.TypedKind() == ContentKind::kJS) return v.AsText();
    if (v.kind() == Value::Kind::kTyped && v.TypedKind() == ContentKind::kJSStr) return "\"" + v.AsText() + "\"";
    // A marshaler encodes itself; a Stringer's text, like any other text,
    // becomes a JSON string.
    err = detail::AppendJSON(enc, v);
  } else {
    Stringified s = stringify(args);
    base::AppendJSONString(enc, s.text());
  }
  if (err) return base::Sprintf(" /* %s */null ", EscapeJSONComment(err.text()));
  if (enc.empty()) return " null ";  // x=y/{{.}}*z must not become a comment

  // Identifiers and numbers must not run into neighbouring keywords.
  const bool pad = IsJSIdentPart(enc.front()) || IsJSIdentPart(enc.back());
  std::string out;
  out.reserve(enc.size() + 8);
  if (pad) out.push_back(' ');
  // Line separators are not allowed in script string literals; '<', '>' and
  // '&' are escaped so a value can never end the script element or start a
  // comment or CDATA section in the page.
  size_t written = 0;
  for (size_t i = 0; i < enc.size(); ++i) {
    const char c = enc[i];
    std::string_view repl;
    size_t w = 1;
    if (c == '<') {
      repl = "\\u003c";
    } else if (c == '>') {
      repl = "\\u003e";
    } else if (c == '&') {
      repl = "\\u0026";
    } else if (c == '\xE2' && i + 2 < enc.size() && enc[i + 1] == '\x80' &&
               (enc[i + 2] == '\xA8' || enc[i + 2] == '\xA9')) {
      repl = enc[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      w = 3;
    } else {
      continue;
    }
    out.append(enc, written, i - written);
    out.append(repl);
    written = i + w;
    i = written - 1;
  }
  out.append(enc, written, std::string::npos);
  if (pad) out.push_back(' ');
  return out;
}

std::string jsStrEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  const Tables& t = GetTables();
  return Replace(s.text(), s.kind == ContentKind::kJSStr ? t.js_str_norm : t.js_str);
}

std::string jsRegexpEscaper(std::span<const Value> args) {
  Stringified s = stringify(args);
  std::string out = Replace(s.text(), GetTables().js_regexp);
  // An empty pattern would read "//", a line comment.
  if (out.empty()) return "(?:)";
  return out;
}

std::string urlFilter(std::span<const Value> args) {
  Stringified st = stringify(args);
  const std::string_view s = st.text();
  if (st.kind == ContentKind::kURL) return std::string(s);
  const size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string scheme = LowerASCII(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#" + std::string(kFilterFailsafe);
  }
  return std::string(s);
}

namespace {

// Percent-encodes every byte outside the unreserved set; when normalising,
// reserved characters and existing %xx escapes stay.
std::string urlProcessor(bool norm, std::span<const Value> args) {
  Stringified st = stringify(args);
  if (st.kind == ContentKind::kURL) norm = true;
  const std::string_view s = st.text();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  bool any = false;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~': continue;
      case '%':
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    }
    if (!any) {
      out.reserve(s.size() + 16);
      any = true;
    }
    out.append(s.data() + written, i - written);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    written = i + 1;
  }
  if (!any) return std::string(s);
  out.append(s.data() + written, s.size() - written);
  return out;
}

}  // namespace

std::string urlEscaper(std::span<const Value> args) { return urlProcessor(false, args); }
std::string urlNormalizer(std::span<const Value> args) { return urlProcessor(true, args); }

const std::map<std::string, EscaperFn, std::less<>>& EscaperFuncs() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, EscaperFn, std::less<>>();
    const std::string p(kEscaperPrefix);
    (*m)[p + "attrescaper"] = attrEscaper;
    (*m)[p + "commentescaper"] = commentEscaper;
    (*m)[p + "cssescaper"] = cssEscaper;
    (*m)[p + "cssvaluefilter"] = cssValueFilter;
    (*m)[p + "htmlnamefilter"] = htmlNameFilter;
    (*m)[p + "htmlescaper"] = htmlEscaper;
    (*m)[p + "jsregexpescaper"] = jsRegexpEscaper;
    (*m)[p + "jsstrescaper"] = jsStrEscaper;
    (*m)[p + "jsvalescaper"] = jsValEscaper;
    (*m)[p + "nospaceescaper"] = htmlNospaceEscaper;
    (*m)[p + "rcdataescaper"] = rcdataEscaper;
    (*m)[p + "urlescaper"] = urlEscaper;
    (*m)[p + "urlfilter"] = urlFilter;
    (*m)[p + "urlnormalizer"] = urlNormalizer;
    return m;
  }();
  return *table;
}

const std::map<std::string, std::string, std::less<>>& EscaperEquivalents() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    const std::string p(kEscaperPrefix);
    (*m)[p + "attrescaper"] = "html";
    (*m)[p + "htmlescaper"] = "html";
    (*m)[p + "nospaceescaper"] = "html";
    (*m)[p + "rcdataescaper"] = "html";
    (*m)[p + "urlescaper"] = "urlquery";
    (*m)[p + "urlnormalizer"] = "urlquery";
    return m;
  }();
  return *table;
}

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& RedundantEscapers() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::set<std::string, std::less<>>, std::less<>>();
    const std::string p(kEscaperPrefix);
    (*m)[p + "commentescaper"] = {p + "attrescaper", p + "nospaceescaper", p + "htmlescaper"};
    (*m)[p + "cssescaper"] = {p + "attrescaper"};
    (*m)[p + "jsregexpescaper"] = {p + "attrescaper"};
    (*m)[p + "jsstrescaper"] = {p + "attrescaper"};
    (*m)[p + "urlescaper"] = {p + "urlnormalizer"};
    return m;
  }();
  return *table;
}

}  // namespace utils
