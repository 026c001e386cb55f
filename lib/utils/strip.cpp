/*
 * Strips tags and comments from HTML with a context-tracking state machine, and provides that
 * machine's transitions for HTML, script, CSS and URL text. StripTags holds one Context and one
 * position; each step gives the remaining text to a transition, which updates the context and
 * reports how many bytes it consumed, while Output gathers the stretches to keep. The HTML
 * transitions edit a Context in place, and the t* functions return a changed copy instead.
 * Attribute names go through a shared table, built on first use, that decides in which state a
 * value starts.
 */
#include "lib/utils/strip.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "platform/base/format.h"
#include "platform/base/utf8.h"

namespace utils {

namespace {

constexpr std::string_view kErrorPrefix = "utils/template";

// Indexed by State, so the order must follow the enum. The array size comes from kStateCount: one
// name too many fails to compile, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "stateText",     "stateTag",        "stateAttrName",  "stateAfterName",   "stateBeforeValue", "stateHTMLCmt",
    "stateRCDATA",   "stateAttr",       "stateURL",       "stateJS",          "stateJSDqStr",     "stateJSSqStr",
    "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt", "stateCSS",         "stateCSSDqStr",    "stateCSSSqStr",
    "stateCSSDqURL", "stateCSSSqURL",   "stateCSSURL",    "stateCSSBlockCmt", "stateCSSLineCmt",  "stateError",
};

// Indexed by Element in the same order as kElementTags and kElementContentState; a new element
// needs an entry in all three.
constexpr std::array<std::string_view, 5> kElementNames = {
    "elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle",
};

// Tag names (lower case) of the special elements, by element.
constexpr std::array<std::string_view, 5> kElementTags = {"", "script", "style", "textarea", "title"};

// State after the '>' of a start tag, by element.
constexpr std::array<State, 5> kElementContentState = {stateText, stateJS, stateCSS, stateRCDATA, stateRCDATA};

// State at the start of an attribute value, by attribute kind.
constexpr std::array<State, 4> kAttrStartState = {stateAttr, stateJS, stateCSS, stateURL};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Setting bit 0x20 folds capitals onto small letters: 'A' 0x41 becomes 0x61, while '@' becomes
// 0x60 and '[' becomes 0x7B, both just outside the range. Bytes from 0x80 up keep their high bit
// and do not match.
bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHex(unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
bool IsJSIdentPart(unsigned char c) { return c == '$' || c == '_' || IsAlnum(c); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns s.size() when nothing but white space is left, so callers test for that before they
// index the result.
size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Position of the first byte of `s` at or after `from` that is in `set`, or npos.
size_t FindAny(std::string_view s, size_t from, std::string_view set) {
  if (set.size() == 1) {
    // Most hits are close (attribute values, text between tags): look at
    // the next bytes directly before paying for a library call.
    const size_t near = std::min(s.size(), from + 16);
    for (size_t i = from; i < near; ++i) {
      if (s[i] == set[0]) return i;
    }
    // Also covers a `from` at or past the end, so the length given to memchr below is above zero.
    if (near >= s.size()) return std::string_view::npos;
    const void* p = std::memchr(s.data() + near, set[0], s.size() - near);
    return p == nullptr ? std::string_view::npos : static_cast<const char*>(p) - s.data();
  }
  return s.find_first_of(set, from);
}

Element ElementOfTag(std::string_view name) {
  // The index doubles as the Element value. Entry 0 belongs to elementNone, which is also the
  // answer for a name that matches nothing.
  for (size_t e = 1; e < kElementTags.size(); ++e) {
    if (EqualFoldASCII(name, kElementTags[e])) return static_cast<Element>(e);
  }
  return elementNone;
}

// Attribute name (lower case) to the kind of its value: an open-addressing
// table keyed by a hash computed while the name is lower-cased, so a lookup
// costs one pass over the name and (usually) one compare.
class AttrTypeTable {
 public:
  static constexpr size_t kSlots = 512;  // power of two, over four times the entries

  // Hashes the bytes as given, so the caller must lower-case the name first or "SRC" and "src"
  // would start at different slots. The multiplication wraps modulo 2^32, which is well defined
  // for an unsigned type.
  static uint32_t Hash(std::string_view lower) {
    uint32_t h = 2166136261u;
    for (unsigned char c : lower) h = (h ^ c) * 16777619u;
    return h;
  }

  // Groups are added in this order, and Insert ignores a name it already holds, so a name listed
  // in two groups keeps the kind of the earlier one.
  AttrTypeTable() {
    auto add = [this](ContentKind k, std::initializer_list<std::string_view> names) {
      for (auto n : names) Insert(n, k);
    };
    add(ContentKind::kCSS, {"style"});
    add(ContentKind::kHTML, {"srcdoc"});
    add(ContentKind::kURL, {"action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
                            "href", "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns"});
    add(ContentKind::kUnsafe, {"accept-charset", "async",          "challenge",  "charset", "content",
                               "crossorigin",    "defer",          "enctype",    "form",    "formenctype",
                               "formmethod",     "formnovalidate", "http-equiv", "keytype", "language",
                               "method",         "novalidate",     "pattern",    "rel",     "sandbox",
                               "type",           "value"});
    add(ContentKind::kPlain, {"accept",
                              "alt",
                              "autocomplete",
                              "autofocus",
                              "autoplay",
                              "border",
                              "checked",
                              "class",
                              "cols",
                              "colspan",
                              "contenteditable",
                              "contextmenu",
                              "controls",
                              "coords",
                              "datetime",
                              "default",
                              "dir",
                              "dirname",
                              "disabled",
                              "draggable",
                              "dropzone",
                              "for",
                              "formtarget",
                              "headers",
                              "height",
                              "hidden",
                              "high",
                              "hreflang",
                              "id",
                              "ismap",
                              "kind",
                              "label",
                              "lang",
                              "list",
                              "loop",
                              "low",
                              "max",
                              "maxlength",
                              "media",
                              "mediagroup",
                              "min",
                              "multiple",
                              "name",
                              "open",
                              "optimum",
                              "placeholder",
                              "preload",
                              "pubdate",
                              "radiogroup",
                              "readonly",
                              "required",
                              "reversed",
                              "rows",
                              "rowspan",
                              "spellcheck",
                              "scope",
                              "scoped",
                              "seamless",
                              "selected",
                              "shape",
                              "size",
                              "sizes",
                              "span",
                              "srclang",
                              "start",
                              "step",
                              "tabindex",
                              "target",
                              "title",
                              "width",
                              "wrap"});
  }

  // The kind of `lower` (already lower case) with its hash, or false.
  bool Find(std::string_view lower, uint32_t hash, ContentKind* kind) const {
    // Linear probing: the mask wraps slot 511 to slot 0. The loop ends only at a match or a free
    // slot, so the table must never fill up, and taking an entry out would hide those stored after
    // it.
    for (size_t k = hash & (kSlots - 1);; k = (k + 1) & (kSlots - 1)) {
      const Slot& slot = slots_[k];
      // An empty name marks a free slot. This test comes before the compare, so an empty `lower`,
      // as left over from "data-", is reported as not found.
      if (slot.name.empty()) return false;
      if (slot.name == lower) {
        *kind = slot.kind;
        return true;
      }
    }
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    // Only a view is stored, so the text must outlive the table; the constructor passes string
    // literals, which do.
    std::string_view name;
    ContentKind kind = ContentKind::kPlain;
  };
  void Insert(std::string_view name, ContentKind kind) {
    // Must probe in the same order as Find, or stored names could not be found again.
    for (size_t k = Hash(name) & (kSlots - 1);; k = (k + 1) & (kSlots - 1)) {
      if (slots_[k].name == name) return;  // listed twice
      if (slots_[k].name.empty()) {
        slots_[k] = {name, kind};
        ++size_;
        return;
      }
    }
  }
  std::array<Slot, kSlots> slots_{};
  size_t size_ = 0;
};

const AttrTypeTable& AttrTypes() {
  // A function-local static is built once even when several threads arrive together. The table is
  // never deleted, so it remains usable while other static objects are destroyed.
  static const AttrTypeTable* table = new AttrTypeTable();
  return *table;
}

// Keywords after which a '/' starts a regular expression.
const std::unordered_set<std::string_view>& RegexpPrecederKeywords() {
  static const auto* set = new std::unordered_set<std::string_view>{
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void",
  };
  return *set;
}

// The error is shared and const, so copies of a Context can point at the same one without copying
// its text.
std::shared_ptr<const Error> MakeError(int code, std::string description) {
  auto e = std::make_shared<Error>();
  e->ErrorCode = code;
  e->Description = std::move(description);
  return e;
}

// Starts from a fresh context, so delimiter, element and the rest are forgotten. Callers here pass
// the full text length as `consumed`, which ends the parse of that text.
detail::Step ErrorStep(std::shared_ptr<const Error> err, size_t consumed) {
  Context c;
  c.state = stateError;
  c.err = std::move(err);
  return {std::move(c), consumed};
}

// Position of the end marker "</name" of `element` in `s` (letters in any
// ASCII case), or npos.
size_t FindEndMarker(std::string_view s, Element element) {
  const std::string_view tag = kElementTags[element];
  // Two bytes for "</" plus the tag name: 8 for "script".
  const size_t need = 2 + tag.size();
  size_t k = 0;
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // the marker.
  while (s.size() >= need && k <= s.size() - need) {
    // Searches only starts where a whole marker still fits: with 10 bytes and a need of 8 these
    // are 0, 1 and 2. That keeps the reads after the '<' inside the text.
    const void* p = std::memchr(s.data() + k, '<', s.size() - need + 1 - k);
    if (p == nullptr) return std::string_view::npos;
    const size_t i = static_cast<const char*>(p) - s.data();
    if (s[i + 1] == '/' && EqualFoldASCII(s.substr(i + 2, tag.size()), tag)) return i;
    k = i + 1;
  }
  return std::string_view::npos;
}

// Appends s[from, to) to the result, joining neighbouring stretches so that
// a text that is kept whole is copied once.
class Output {
 public:
  // Keeps a view of the input and copies from it only in Flush, so the input must outlive this
  // object.
  explicit Output(std::string_view s) : s_(s) {}
  void Append(size_t from, size_t to) {
    if (from == to) return;
    // Append(0, 5) followed by Append(5, 9) becomes the single stretch 0 to 9, copied once.
    if (from == end_ && begin_ != end_) {
      end_ = to;
      return;
    }
    Flush();
    begin_ = from;
    end_ = to;
  }
  std::string Take() {
    // The last stretch is still pending at this point; without the flush it would be lost.
    Flush();
    return std::move(out_);
  }

 private:
  void Flush() {
    if (begin_ == end_) return;
    // Stretches arrive in rising order without overlap, so the input from the first kept byte
    // onward bounds the whole result and one allocation is enough.
    if (out_.empty()) out_.reserve(s_.size() - begin_);
    out_.append(s_.data() + begin_, end_ - begin_);
    // Equal ends mean that nothing is pending, so another Flush does nothing.
    begin_ = end_ = 0;
  }
  std::string_view s_;
  std::string out_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

// Builds both tables at a time the caller chooses rather than in the middle of the first parse.
// Calling it again is harmless, because the statics already exist.
void detail::InitStripTables() {
  (void)AttrTypes();
  (void)RegexpPrecederKeywords();
}

// Takes an int so that a value outside the enum can still be reported, for example "illegal state
// 99", instead of reading past the name array.
std::string StateName(int state) {
  if (state < 0 || state >= kStateCount) return base::Sprintf("illegal state %d", state);
  return std::string(kStateNames[state]);
}

std::string ElementName(int element) {
  if (element < 0 || element >= static_cast<int>(kElementNames.size())) {
    return base::Sprintf("illegal element %d", element);
  }
  return std::string(kElementNames[element]);
}

std::string Error::String() const {
  if (Line != 0) return base::Sprintf("%s:%s:%d: %s", kErrorPrefix, Name, Line, Description);
  if (Name.empty()) return base::Sprintf("%s: %s", kErrorPrefix, Description);
  return base::Sprintf("%s:%s: %s", kErrorPrefix, Name, Description);
}

bool operator==(const Context& a, const Context& b) {
  if (a.state != b.state || a.delim != b.delim || a.url_part != b.url_part || a.js_ctx != b.js_ctx ||
      a.attr != b.attr || a.element != b.element) {
    return false;
  }
  // Covers two null errors and a shared one. Separately built errors are compared by content
  // below, so contexts that failed in the same way are equal.
  if (a.err == b.err) return true;
  if (!a.err || !b.err) return false;
  return a.err->ErrorCode == b.err->ErrorCode && a.err->Name == b.err->Name && a.err->Line == b.err->Line &&
         a.err->Description == b.err->Description;
}

std::string Context::String() const {
  std::string s = "{";
  s += StateName(state);
  s += base::Sprintf(" delim=%d urlPart=%d jsCtx=%d attr=%d ", static_cast<int>(delim), static_cast<int>(url_part),
                     static_cast<int>(js_ctx), static_cast<int>(attr));
  s += ElementName(element);
  if (err) {
    s += ' ';
    s += err->String();
  }
  s += '}';
  return s;
}

// Tests run from specific to vague: prefix, table, then guesses from the spelling. "data-src" is
// looked up as "src" and found to be a URL; "data-user-url" is not in the table but contains
// "url", so it is a URL too; "onclick" is script by its first two letters.
ContentKind attrType(std::string_view name) {
  // Lower-case into a stack buffer; attribute names are short.
  char small[64];
  // Declared outside the branch because the view `n` may point into it until the function returns.
  std::string large;
  char* buf = small;
  if (name.size() > sizeof small) {
    large.resize(name.size());
    buf = large.data();
  }
  for (size_t i = 0; i < name.size(); ++i) buf[i] = static_cast<char>(Lower(name[i]));
  std::string_view n(buf, name.size());

  // Only one prefix is removed: "data-xlink:href" becomes "xlink:href", which matches nothing
  // below and ends as plain.
  if (n.starts_with("data-")) {
    // Custom data attributes get the heuristics below under their own name.
    n.remove_prefix(5);
  } else if (size_t colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return ContentKind::kURL;
    // svg:href, xlink:href are href.
    n.remove_prefix(colon + 1);
  }
  ContentKind kind;
  // The table must be asked before the guesses: "srclang" is plain and "srcdoc" is HTML although
  // both contain "src". `kind` is set only when Find returns true.
  if (AttrTypes().Find(n, AttrTypeTable::Hash(n), &kind)) return kind;
  if (n.starts_with("on")) return ContentKind::kJS;
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return ContentKind::kURL;
  }
  return ContentKind::kPlain;
}

size_t detail::AttrTypeTableSize() { return AttrTypes().size(); }

std::string decodeCSS(std::string_view s) {
  size_t i = s.find('\\');
  // Without a backslash there is nothing to decode and the text is copied as it stands.
  if (i == std::string_view::npos) return std::string(s);
  // An escape never decodes to more bytes than it takes, so the input size
  // bounds the output.
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // A single trailing backslash has nothing to escape and is left out of the result.
    if (s.size() < 2) break;  // done, or a backslash at the very end
    if (IsHex(s[1])) {
      // The digits occupy positions 1 to 6, so j is at most 7 and r at most 0xFFFFFF, far from
      // overflowing.
      size_t j = 2;
      while (j < s.size() && j < 7 && IsHex(s[j])) ++j;
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        const unsigned char c = Lower(s[k]);
        r = r * 16 + (IsDigit(c) ? c - '0' : c - 'a' + 10);
      }
      // "\110000" reads as 0x110000, which is above the limit; dividing by 16 gives 0x11000, and
      // the last '0' stays behind as ordinary text.
      if (r > 0x10FFFF) {
        // Six digits too large: the sixth is text.
        r /= 16;
        --j;
      }
      base::AppendUtf8(b, r);
      s.remove_prefix(j);
      // One white-space character after the digits belongs to the escape, so
      // a literal hex digit can follow it ("\A B" is "\nB").
      if (!s.empty()) {
        if (s[0] == '\r') {
          // A carriage return with its line feed counts as one white-space character, so both go.
          s.remove_prefix(s.size() >= 2 && s[1] == '\n' ? 2 : 1);
        } else if (IsSpace(s[0])) {
          s.remove_prefix(1);
        }
      }
    } else {
      // Any other escaped character stands for itself: "\(" gives "(". Decoding it finds its
      // length, so a multi-byte character is copied whole.
      size_t n = 0;
      base::DecodeUtf8(s.substr(1), &n);
      b.append(s.substr(1, n));
      s.remove_prefix(1 + n);
    }
  }
  return b;
}

namespace detail {

// Returns -1 with length 0 for empty text, and U+FFFD with length 1 when no well-formed character
// ends the text.
int32_t DecodeLastUtf8(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return -1;
  }
  // The last character starts at most four bytes back; take the shortest
  // well-formed sequence that ends exactly at the end.
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    size_t n = 0;
    const int32_t r = base::DecodeUtf8(s.substr(s.size() - k), &n);
    // The sequence must fill all k bytes. For C3 A9, k = 1 sees a lone continuation byte and goes
    // on, and k = 2 decodes U+00E9.
    if (r >= 0 && n == k) {
      *len = k;
      return r;
    }
    // A continuation byte may belong to a longer sequence; anything else
    // starts the last character (and, not being well-formed, is invalid).
    if ((static_cast<unsigned char>(s[s.size() - k]) & 0xC0) != 0x80) break;
  }
  *len = 1;
  return 0xFFFD;
}

// Attribute values that start in the script, style or URL states are not counted here. StripTags
// does not ask about those, because it tests the delimiter first.
bool isInTag(State state) {
  switch (state) {
    case stateTag:
    case stateAttrName:
    case stateAfterName:
    case stateBeforeValue:
    case stateAttr: return true;
    default: return false;
  }
}

// The -1 for empty text lies outside every range, but U+FFFD lies inside, so a malformed byte
// counts as part of a name. Surrogates, U+FFFE and U+FFFF are excluded.
bool isCSSNmchar(int32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Returning `i` itself means that no name starts there, with the element set to elementNone; Text
// relies on this to treat "<3" as plain text.
size_t eatTagName(std::string_view s, size_t i, Element* element) {
  *element = elementNone;
  if (i >= s.size() || !IsAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    const unsigned char x = s[j];
    if (IsAlnum(x)) {
      ++j;
      continue;
    }
    // "x-y" and "x:y" are whole names; "x-", "-y" and "x--y" are not.
    if ((x == ':' || x == '-') && j + 1 < s.size() && IsAlnum(s[j + 1])) {
      // Steps over the separator and the character after it, which has just been checked.
      j += 2;
      continue;
    }
    break;
  }
  *element = ElementOfTag(s.substr(i, j - i));
  return j;
}

// Stops at the ending character without consuming it, so a result equal to `i` means there was no
// name. A result of s.size() means the name may go on in later text. `*err` is written only for a
// quote or '<'.
size_t eatAttrName(std::string_view s, size_t i, std::shared_ptr<const Error>* err) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>': return j;
      case '\'':
      case '"':
      case '<':
        // A parse error in browsers, and a sign of a badly broken snippet.
        *err = MakeError(kErrBadHTML, base::Sprintf("%q in attribute name: %.32q", s.substr(j, 1), s.substr(i)));
        return j;
      default: break;
    }
  }
  return s.size();
}

// Tells whether a '/' after `s` would begin a regular expression or divide, judged by the last
// token of `s` alone.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
  // Trim trailing white space, line and paragraph separators.
  for (;;) {
    if (!s.empty() && IsSpace(s.back())) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" && (s.back() == '\xA8' || s.back() == '\xA9')) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  // White space says nothing new, so the context from before this text still holds.
  if (s.empty()) return preceding;
  const unsigned char c = s.back();
  const size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a lone "+" or "-" (also the last of
      // "---", which reads "-- -") is an operator before an expression.
      size_t start = n - 1;
      while (start > 0 && static_cast<unsigned char>(s[start - 1]) == c) --start;
      // "x++" has a run of 2, which is even, so a '/' divides; "x+" and "x+++" have odd runs and
      // leave an operator that expects an operand.
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      // "42." is a number.
      return (n != 1 && IsDigit(s[n - 2])) ? JSCtx::kDivOp : JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}': return JSCtx::kRegexp;
    default: {
      // Takes the whole trailing identifier, so "return" matches a keyword but "myreturn" does
      // not. After ')' or ']' the word is empty, matches nothing, and a '/' divides.
      size_t j = n;
      while (j > 0 && IsJSIdentPart(s[j - 1])) --j;
      if (RegexpPrecederKeywords().contains(s.substr(j))) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
  }
}

bool endsWithCSSKeyword(std::string_view s, std::string_view keyword) {
  if (s.size() < keyword.size()) return false;
  const size_t i = s.size() - keyword.size();
  // The character before the match must not continue a CSS name: "curl" does not end with the
  // keyword "url", but "a:URL" does.
  if (i != 0) {
    size_t len = 0;
    if (isCSSNmchar(DecodeLastUtf8(s.substr(0, i), &len))) return false;  // part of a longer name
  }
  return EqualFoldASCII(s.substr(i), keyword);
}

// The HTML transitions work in place (the tag stripper's hot path); the
// t* forms below wrap them for callers that want a new context.
namespace {

size_t Text(Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    const size_t lt = FindAny(s, k, "<");
    // A '<' as the last byte cannot be judged without what follows, so it is consumed as text.
    if (lt == std::string_view::npos || lt + 1 == s.size()) return s.size();
    if (s.size() - lt >= 4 && s[lt + 1] == '!' && s[lt + 2] == '-' && s[lt + 3] == '-') {
      c = Context{};
      c.state = stateHTMLCmt;
      return lt + 4;
    }
    size_t i = lt + 1;
    bool end_tag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return s.size();
      end_tag = true;
      ++i;
    }
    Element e;
    const size_t j = eatTagName(s, i, &e);
    if (j != i) {
      c = Context{};
      c.state = stateTag;
      // An end tag carries no element, so the '>' of "</script>" leads back to stateText and not
      // into script content.
      c.element = end_tag ? elementNone : e;
      return j;
    }
    // No name follows the '<', as in "a < b" or "<!DOCTYPE", so it is text and the search resumes
    // behind it.
    k = j;
  }
}

size_t Tag(Context& c, std::string_view s) {
  const size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  // Saved first, because the assignments below reset the whole context.
  const Element element = c.element;
  if (s[i] == '>') {
    c = Context{};
    c.state = element < kElementContentState.size() ? kElementContentState[element] : stateText;
    // The element outlives the tag: SpecialTagEnd needs it to know which end marker to look for,
    // and StripTags to know that a body must be skipped.
    c.element = element;
    return i + 1;
  }
  std::shared_ptr<const Error> err;
  const size_t j = eatAttrName(s, i, &err);
  // White space and '>' are already dealt with, so an empty name without an error means a stray
  // '=', as in "<a =b>".
  if (!err && j == i) {
    err = MakeError(kErrBadHTML, base::Sprintf("expected space, attr name, or end of tag, but got %q", s.substr(i)));
  }
  if (err) {
    c = Context{};
    c.state = stateError;
    c.err = std::move(err);
    // The rest of the text is consumed, so StripTags drops everything behind a malformed tag.
    return s.size();
  }
  c = Context{};
  c.element = element;
  // Only URL, CSS and script values get a kind of their own; the other kinds, kHTML and kUnsafe
  // included, keep the default and start like a plain value.
  switch (attrType(s.substr(i, j - i))) {
    case ContentKind::kURL: c.attr = AttrKind::kURL; break;
    case ContentKind::kCSS: c.attr = AttrKind::kStyle; break;
    case ContentKind::kJS: c.attr = AttrKind::kScript; break;
    default: break;
  }
  // A name that reaches the end of the text may continue, so it stays open for AttrName. The '/'
  // of "<br/>" is also read as a name here and then handled as an attribute without a value.
  c.state = j == s.size() ? stateAttrName : stateAfterName;
  return j;
}

// Continues a name cut off by the end of an earlier text. Except on an error, only the state
// changes, so the attribute kind chosen in Tag stays.
size_t AttrName(Context& c, std::string_view s) {
  std::shared_ptr<const Error> err;
  const size_t i = eatAttrName(s, 0, &err);
  if (err) {
    c = Context{};
    c.state = stateError;
    c.err = std::move(err);
    return s.size();
  }
  if (i != s.size()) c.state = stateAfterName;
  return i;
}

size_t AfterName(Context& c, std::string_view s) {
  const size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] != '=') {
    // The tag's '>' or another attribute after a valueless one.
    c.state = stateTag;
    // May consume nothing, as with the '>' in "<input checked>"; the change to stateTag is what
    // makes progress, and Tag then reads the character again.
    return i;
  }
  c.state = stateBeforeValue;
  return i + 1;
}

size_t BeforeValue(Context& c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  } else if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  }
  // The lookup must come before `attr` is cleared two lines below.
  c.state = kAttrStartState[static_cast<int>(c.attr)];
  // A delimiter other than kNone is how StripTags recognises that it is inside a value.
  c.delim = delim;
  c.attr = AttrKind::kNone;
  return i;
}

size_t HTMLCmt(Context& c, std::string_view s) {
  const size_t i = s.find("-->");
  if (i == std::string_view::npos) return s.size();
  // A default context is also what StripTags starts with, so reading resumes as at the beginning
  // of a document.
  c = Context{};
  return i + 3;
}

size_t SpecialTagEnd(Context& c, std::string_view s) {
  if (c.element != elementNone && c.element < kElementTags.size()) {
    // May return 0 when the marker comes first; the reset context then lets Text read "</title" as
    // an ordinary end tag.
    const size_t i = FindEndMarker(s, c.element);
    // The marker itself is left for tText.
    if (i != std::string_view::npos) {
      c = Context{};
      return i;
    }
  }
  return s.size();
}

// Works on a copy of the context, so the caller's one is unchanged. The function is a template
// argument, which lets the compiler inline it.
template <size_t (*F)(Context&, std::string_view)>
Step InPlace(const Context& c, std::string_view s) {
  Step st{c, 0};
  st.consumed = F(st.ctx, s);
  return st;
}

}  // namespace

Step tText(const Context& c, std::string_view s) { return InPlace<Text>(c, s); }
Step tTag(const Context& c, std::string_view s) { return InPlace<Tag>(c, s); }
Step tAttrName(const Context& c, std::string_view s) { return InPlace<AttrName>(c, s); }
Step tAfterName(const Context& c, std::string_view s) { return InPlace<AfterName>(c, s); }
Step tBeforeValue(const Context& c, std::string_view s) { return InPlace<BeforeValue>(c, s); }
Step tHTMLCmt(const Context& c, std::string_view s) { return InPlace<HTMLCmt>(c, s); }
Step tSpecialTagEnd(const Context& c, std::string_view s) { return InPlace<SpecialTagEnd>(c, s); }

Step tAttr(const Context& c, std::string_view s) { return {c, s.size()}; }

// The error state is final: the context is handed on and all text is swallowed.
Step tError(const Context& c, std::string_view s) { return {c, s.size()}; }

// The URL part only moves forward: "/a" goes from kNone to kBeforeQuery, a later "?q=" goes to
// kQueryOrFragment, and nothing leads back. Text of white space alone leaves kNone in place.
Step tURL(const Context& c, std::string_view s) {
  Context next = c;
  if (s.find_first_of("#?") != std::string_view::npos) {
    next.url_part = UrlPart::kQueryOrFragment;
  } else if (EatWhiteSpace(s, 0) != s.size() && c.url_part == UrlPart::kNone) {
    next.url_part = UrlPart::kBeforeQuery;
  }
  return {next, s.size()};
}

Step tJS(const Context& c, std::string_view s) {
  Context next = c;
  size_t i = s.find_first_of("\"'/");
  if (i == std::string_view::npos) {
    next.js_ctx = nextJSCtx(s, c.js_ctx);
    return {next, s.size()};
  }
  // Only the code before the quote or slash decides what a '/' at this point means.
  next.js_ctx = nextJSCtx(s.substr(0, i), c.js_ctx);
  switch (s[i]) {
    case '"':
      next.state = stateJSDqStr;
      next.js_ctx = JSCtx::kRegexp;
      break;
    case '\'':
      next.state = stateJSSqStr;
      next.js_ctx = JSCtx::kRegexp;
      break;
    default:  // '/'
      if (i + 1 < s.size() && s[i + 1] == '/') {
        next.state = stateJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        next.state = stateJSBlockCmt;
        ++i;
      } else if (next.js_ctx == JSCtx::kRegexp) {
        next.state = stateJSRegexp;
      } else if (next.js_ctx == JSCtx::kDivOp) {
        // After a division sign an operand must follow, so another '/' would start a regular
        // expression.
        next.js_ctx = JSCtx::kRegexp;
      } else {
        // Reached only when blank text left an undecided context from the caller unchanged, since
        // nextJSCtx otherwise answers regexp or division.
        return ErrorStep(
            MakeError(kErrSlashAmbiguous, base::Sprintf("'/' could start a division or regexp: %.32q", s.substr(i))),
            s.size());
      }
  }
  return {next, i + 1};
}

Step tJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == stateJSSqStr) {
    specials = "\\'";
  } else if (c.state == stateJSRegexp) {
    // Brackets matter only in regular expressions, where a '/' inside a set does not close: for
    // "[/]/x" the slash at 1 is passed over, the one at 3 ends it, and 4 bytes are consumed.
    specials = "\\/[]";
  }
  size_t k = 0;
  bool in_charset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Moves onto the escaped character so that it is skipped and cannot close the literal.
        ++i;
        if (i == s.size()) {
          return ErrorStep(
              MakeError(kErrPartialEscape, base::Sprintf("unfinished escape sequence in JS string: %q", s)), s.size());
        }
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:  // the closing delimiter
        if (!in_charset) {
          Context next = c;
          next.state = stateJS;
          // A finished string or regular expression is an operand, so a following '/' divides.
          next.js_ctx = JSCtx::kDivOp;
          return {next, i + 1};
        }
    }
    k = i + 1;
  }
  // Strings never set this flag, as '[' is not among their special characters. A string that
  // reaches the end of the text simply stays open, while an open set is an error.
  if (in_charset) {
    return ErrorStep(MakeError(kErrPartialCharset, base::Sprintf("unfinished JS regexp charset: %q", s)), s.size());
  }
  return {c, s.size()};
}

Step tBlockCmt(const Context& c, std::string_view s) {
  const size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // Copying the context preserves js_ctx across the comment, which tJS depends on for the next
  // slash.
  Context next = c;
  if (c.state == stateJSBlockCmt) {
    next.state = stateJS;
  } else if (c.state == stateCSSBlockCmt) {
    next.state = stateCSS;
  }
  return {next, i + 2};
}

Step tLineCmt(const Context& c, std::string_view s) {
  Context next = c;
  size_t i;
  if (c.state == stateJSLineCmt) {
    // Line feed, carriage return, U+2028, U+2029.
    i = std::string_view::npos;
    for (size_t k = 0; k < s.size(); ++k) {
      // Kept as char so that the comparison with '\xE2' works whether or not char is signed; an
      // unsigned byte would not equal a negative literal.
      const char b = s[k];
      if (b == '\n' || b == '\r' ||
          (b == '\xE2' && k + 2 < s.size() && s[k + 1] == '\x80' && (s[k + 2] == '\xA8' || s[k + 2] == '\xA9'))) {
        i = k;
        break;
      }
    }
    next.state = stateJS;
  } else if (c.state == stateCSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    next.state = stateCSS;
  } else {
    return {c, s.size()};
  }
  if (i == std::string_view::npos) return {c, s.size()};
  // The line end belongs to what follows the comment.
  return {next, i};
}

Step tCSS(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    const size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    Context next = c;
    switch (s[i]) {
      case '(': {
        // White space between the word and the bracket is ignored, so "url (" opens a URL just
        // like "url(".
        std::string_view before = s.substr(0, i);
        while (!before.empty() && IsSpace(before.back())) before.remove_suffix(1);
        if (endsWithCSSKeyword(before, "url")) {
          size_t j = EatWhiteSpace(s, i + 1);
          if (j < s.size() && s[j] == '"') {
            next.state = stateCSSDqURL;
            ++j;
          } else if (j < s.size() && s[j] == '\'') {
            next.state = stateCSSSqURL;
            ++j;
          } else {
            next.state = stateCSSURL;
          }
          return {next, j};
        }
        // Any other bracket is ordinary CSS, and the search goes on behind it.
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            next.state = stateCSSLineCmt;
            return {next, i + 2};
          }
          if (s[i + 1] == '*') {
            next.state = stateCSSBlockCmt;
            return {next, i + 2};
          }
        }
        // A lone slash, as in "12px/1.5", starts no comment and is passed over.
        break;
      case '"': next.state = stateCSSDqStr; return {next, i + 1};
      default:  // '\''
        next.state = stateCSSSqStr;
        return {next, i + 1};
    }
    k = i + 1;
  }
}

Step tCSSStr(const Context& c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case stateCSSDqStr:
    case stateCSSDqURL: end_and_esc = "\\\""; break;
    case stateCSSSqStr:
    case stateCSSSqURL: end_and_esc = "\\'"; break;
    case stateCSSURL:
      // Unquoted URLs end at white space or ')'.
      end_and_esc = std::string_view("\\\t\n\f\r )", 7);
      break;
    default: return {c, s.size()};
  }
  Context cur = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      // The text is decoded before the URL part is judged, so an escaped question mark such as
      // "\3f" still moves it to the query.
      cur = tURL(cur, decodeCSS(s.substr(k))).ctx;
      return {cur, s.size()};
    }
    if (s[i] != '\\') {
      cur.state = stateCSS;
      return {cur, i + 1};
    }
    ++i;
    if (i == s.size()) {
      return ErrorStep(MakeError(kErrPartialEscape, base::Sprintf("unfinished escape sequence in CSS string: %q", s)),
                       s.size());
    }
    // Once in the query or fragment nothing can move the URL part further.
    if (cur.url_part != UrlPart::kQueryOrFragment) cur = tURL(cur, decodeCSS(s.substr(0, i + 1))).ctx;
    k = i + 1;
  }
}

// The table follows the order of State, as kStateNames does. Too few entries would leave null
// pointers at its end.
TransitionFn TransitionFor(State state) {
  static constexpr std::array<TransitionFn, kStateCount> kTransitions = {
      tText,   tTag,    tAttrName,    tAfterName,   tBeforeValue, tHTMLCmt,  tSpecialTagEnd, tAttr,
      tURL,    tJS,     tJSDelimited, tJSDelimited, tJSDelimited, tBlockCmt, tLineCmt,       tCSS,
      tCSSStr, tCSSStr, tCSSStr,      tCSSStr,      tCSSStr,      tBlockCmt, tLineCmt,       tError,
  };
  // An unknown state is treated as an error, which consumes all its text, so a walk over the input
  // still ends.
  if (state >= kStateCount) return tError;
  return kTransitions[state];
}

}  // namespace detail

namespace {

// Runs the transition of `st` on `c` in place; the HTML ones are called
// directly so they can be inlined.
inline size_t Advance(State st, Context& c, std::string_view s) {
  using namespace detail;
  // Switches on `st` and not on c.state, since StripTags passes stateRCDATA to skip a body whose
  // context says script or style.
  switch (st) {
    case stateText: return Text(c, s);
    case stateTag: return Tag(c, s);
    case stateAttrName: return AttrName(c, s);
    case stateAfterName: return AfterName(c, s);
    case stateBeforeValue: return BeforeValue(c, s);
    case stateHTMLCmt: return HTMLCmt(c, s);
    case stateRCDATA: return SpecialTagEnd(c, s);
    default: {
      Step step = TransitionFor(st)(c, s);
      c = std::move(step.ctx);
      return step.consumed;
    }
  }
}

}  // namespace

// Keeps only stretches that begin in text or RCDATA: "a<b>c</b>" gives "ac", and
// "<script>x</script>y" gives "y". Entities and white space are copied as they are.
std::string StripTags(std::string_view html) {
  const std::string_view s = html;
  Context c;
  Output out(s);
  bool all_text = true;
  size_t i = 0;
  while (i != s.size()) {
    if (c.delim == Delim::kNone) {
      // Remembered separately because Advance changes c, and because `st` may be overridden: a
      // script body runs as stateRCDATA, yet must not be kept like the body of a title.
      const State before = c.state;
      State st = before;
      // Script and style bodies are skipped, never parsed.
      if (c.element != elementNone && !detail::isInTag(st)) st = stateRCDATA;
      const size_t i1 = i + Advance(st, c, s.substr(i));
      if (before == stateText || before == stateRCDATA) {
        size_t j = i1;
        if (c.state != before) {
          // Leave out the '<' that starts the tag, comment or end marker.
          for (size_t j1 = i1; j1 > i; --j1) {
            if (s[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        out.Append(i, j);
      } else {
        all_text = false;
      }
      i = i1;
      continue;
    }
    // Skip the attribute value up to its end.
    size_t i1;
    switch (c.delim) {
      case Delim::kDoubleQuote: i1 = FindAny(s, i, "\""); break;
      case Delim::kSingleQuote: i1 = FindAny(s, i, "'"); break;
      // An unquoted value ends at white space or at the '>' of the tag.
      default: i1 = s.find_first_of(std::string_view(" \t\n\f\r>", 6), i); break;
    }
    // The value never ends, so the rest is dropped; the context is still in a value state and
    // nothing more is appended below.
    if (i1 == std::string_view::npos) break;
    // A closing quote is stepped over, but a '>' or space stays in place for Tag to read.
    if (c.delim != Delim::kSpaceOrTagEnd) ++i1;
    Context tag;
    tag.state = stateTag;
    // Without the element, the '>' of a script tag with attributes would lead to plain text and
    // the script's body would be kept.
    tag.element = c.element;
    c = std::move(tag);
    i = i1;
  }
  if (all_text) return std::string(html);
  if (c.state == stateText || c.state == stateRCDATA) out.Append(i, s.size());
  return out.Take();
}

}  // namespace utils
