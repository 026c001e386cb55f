// HTML tag stripping: StripTags returns the text content of an HTML snippet,
// dropping tags, comments, attribute values and the bodies of script and
// style elements while keeping the text between them byte for byte
// (character references are not decoded). It follows the snippet with a
// context state machine, as a browser would, so "I <3 Ponies!" stays whole
// and a '>' inside a quoted attribute value does not end the tag.
//
// The state machine, its tables, attrType and decodeCSS are shared with the
// context escapers (escape.h). Everything here is a pure function over
// tables built once (InitTextTables) and read-only afterwards: any number of
// threads may call any of it at once. Nothing throws; bad markup becomes
// stateError inside the context, never a failure of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace utils {

// Builds every table of the text utilities (element names, attribute types,
// escaper replacement tables, the escaper function/equivalence/redundancy
// tables). Idempotent and thread-safe; called once at start-up so no table
// is built on first use on a hot path.
void InitTextTables();

// Where the scanner stands, in numeric order from 0.
enum State : uint8_t {
  stateText,
  stateTag,
  stateAttrName,
  stateAfterName,
  stateBeforeValue,
  stateHTMLCmt,
  stateRCDATA,
  stateAttr,
  stateURL,
  stateJS,
  stateJSDqStr,
  stateJSSqStr,
  stateJSRegexp,
  stateJSBlockCmt,
  stateJSLineCmt,
  stateCSS,
  stateCSSDqStr,
  stateCSSSqStr,
  stateCSSDqURL,
  stateCSSSqURL,
  stateCSSURL,
  stateCSSBlockCmt,
  stateCSSLineCmt,
  stateError,
};
inline constexpr int kStateCount = 24;

// The special element whose body is being scanned (values 0 to 4).
enum Element : uint8_t {
  elementNone,
  elementScript,
  elementStyle,
  elementTextarea,
  elementTitle,
};

// The state's name ("stateText"), or "illegal state %d" out of range.
std::string StateName(int state);
// The element's name ("elementScript"), or "illegal element %d".
std::string ElementName(int element);

// How the attribute value being skipped ends.
enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
// Progress inside a URL.
enum class UrlPart : uint8_t { kNone, kBeforeQuery, kQueryOrFragment, kUnknown };
// What a '/' would start in script.
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
// The kind of the attribute whose value comes next.
enum class AttrKind : uint8_t { kNone, kScript, kStyle, kURL };

// Content kind of a value; also the type of an attribute's value.
enum class ContentKind : uint8_t {
  kPlain = 0,
  kCSS = 1,
  kHTML = 2,
  kHTMLAttr = 3,
  kJS = 4,
  kJSStr = 5,
  kURL = 6,
  kUnsafe = 7,
};

// Error codes the state machine sets.
inline constexpr int kErrBadHTML = 2;          // malformed HTML
inline constexpr int kErrPartialCharset = 7;   // unfinished regexp character set
inline constexpr int kErrPartialEscape = 8;    // unfinished escape sequence
inline constexpr int kErrSlashAmbiguous = 10;  // '/' could be division or regexp

// A scanning error. String() is its text form:
//   "utils/template:<Name>:<Line>: <Description>" when Line is not 0,
//   "utils/template: <Description>"              when Name is empty,
//   "utils/template:<Name>: <Description>"       otherwise.
struct Error {
  int ErrorCode = 0;
  std::string Name;
  int Line = 0;
  std::string Description;

  std::string String() const;
};

// The scanning context, copied by value; the initial context is the
// default-constructed one. `err` is set together with stateError and shared
// (immutable) between copies.
struct Context {
  State state = stateText;
  Delim delim = Delim::kNone;
  UrlPart url_part = UrlPart::kNone;
  JSCtx js_ctx = JSCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Element element = elementNone;
  std::shared_ptr<const Error> err;

  // Field-wise; errors compare by content.
  friend bool operator==(const Context& a, const Context& b);
  // A short description for diagnostics: "{stateTag elementScript ...}".
  std::string String() const;
};

// The text content of an HTML snippet (see the top of this file). When the
// snippet never leaves text (no tag or comment is completed) the input is
// returned unchanged.
std::string StripTags(std::string_view html);

// The content kind of an attribute's value, by attribute name (any case):
// "data-" is stripped, an "xmlns:" prefix gives URL, other "ns:" prefixes are
// cut off; then the attribute type table; then "on*" is JS, names holding
// "src", "uri" or "url" are URL, anything else is plain.
ContentKind attrType(std::string_view name);

// The CSS text with its escapes resolved: "\" and 1-6 hex digits give that
// code point (six digits above U+10FFFF use five) and swallow one following
// white-space character (CR LF counts as one); "\" and another character give
// that character; a "\" at the very end is dropped.
std::string decodeCSS(std::string_view s);

namespace detail {

// Builds the tables of this unit (part of InitTextTables).
void InitStripTables();

// Entries of the attribute type table.
size_t AttrTypeTableSize();

// One transition: the new context and the bytes of `s` consumed.
struct Step {
  Context ctx;
  size_t consumed;
};

using TransitionFn = Step (*)(const Context& c, std::string_view s);

Step tText(const Context& c, std::string_view s);
Step tTag(const Context& c, std::string_view s);
Step tAttrName(const Context& c, std::string_view s);
Step tAfterName(const Context& c, std::string_view s);
Step tBeforeValue(const Context& c, std::string_view s);
Step tHTMLCmt(const Context& c, std::string_view s);
Step tSpecialTagEnd(const Context& c, std::string_view s);
Step tAttr(const Context& c, std::string_view s);
Step tURL(const Context& c, std::string_view s);
Step tJS(const Context& c, std::string_view s);
Step tJSDelimited(const Context& c, std::string_view s);
Step tBlockCmt(const Context& c, std::string_view s);
Step tLineCmt(const Context& c, std::string_view s);
Step tCSS(const Context& c, std::string_view s);
Step tCSSStr(const Context& c, std::string_view s);
Step tError(const Context& c, std::string_view s);

// The transition that handles `state` (tError out of range).
TransitionFn TransitionFor(State state);

// True for the states inside a tag (stateTag to stateBeforeValue, stateAttr).
bool isInTag(State state);

// Reads a tag name at s[i]; returns the end of the name (i when none) and
// sets *element from the name in lower case.
size_t eatTagName(std::string_view s, size_t i, Element* element);

// Reads an attribute name at s[i]; returns its end, or sets *err (code 2)
// on a quote or '<' inside it.
size_t eatAttrName(std::string_view s, size_t i, std::shared_ptr<const Error>* err);

// The script context after the stretch of script `s`.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding);

// True when `s` ends with `keyword` in any ASCII case and the character
// before it, if any, is not a CSS name character.
bool endsWithCSSKeyword(std::string_view s, std::string_view keyword);

// A CSS name character: ASCII letters, digits, '-', '_', U+0080-U+D7FF,
// U+E000-U+FFFD, U+10000-U+10FFFF.
bool isCSSNmchar(int32_t r);

// The code point that ends at s.size() (U+FFFD when the last bytes form no
// well-formed sequence) and its length in *len; -1 for an empty text.
int32_t DecodeLastUtf8(std::string_view s, size_t* len);

}  // namespace detail
}  // namespace utils
