// Context escapers and filters, one per output context of an HTML page (HTML
// text, attribute values and names, CSS, script values, strings and regular
// expressions, URLs), held in a function table under fixed names so a
// text-template engine can call them by name. Each takes any number of
// values and returns a text that is safe for its context; none fails:
// unacceptable input gives "ZgotmplZ" (or "#ZgotmplZ" for URLs).
//
// Values are utils::Value: null, bool, integers, floating point, text, a
// typed text (a text that carries its content kind: CSS, HTML, HTMLAttr, JS,
// JSStr, URL), an error, a reference to another value, an object that gives
// its own text form (Stringer) and/or encodes itself as JSON
// (JSONMarshaler), and lists and maps of values. Values are immutable and
// may be shared between threads; every function here is pure over tables
// built once (InitTextTables) and is safe to call from many threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/utils/strip.h"
#include "platform/base/error.h"

namespace utils {

// A text known to be safe content of the given kind.
template <ContentKind K>
struct TypedText {
  static constexpr ContentKind kKind = K;
  std::string text;

  TypedText() = default;
  explicit TypedText(std::string t) : text(std::move(t)) {}
};
using CSS = TypedText<ContentKind::kCSS>;
using HTML = TypedText<ContentKind::kHTML>;
using HTMLAttr = TypedText<ContentKind::kHTMLAttr>;
using JS = TypedText<ContentKind::kJS>;
using JSStr = TypedText<ContentKind::kJSStr>;
using URL = TypedText<ContentKind::kURL>;

// An object that gives its own text form.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// An object that encodes itself as JSON; a failure is an error value.
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// One argument of an escaper. Cheap to copy (texts are copied, objects,
// references, lists and maps are shared).
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kText, kTyped, kError, kRef, kObject, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose, as are the others
  Value(bool b) : v_(b) {}  // NOLINT
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}                      // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  Value(const char* s) {                          // NOLINT
    if (s != nullptr) v_ = std::string(s);
  }
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  template <ContentKind K>
  Value(TypedText<K> t) : v_(Typed{K, std::move(t.text)}) {}  // NOLINT
  Value(base::Error e) : v_(std::move(e)) {}                  // NOLINT
  // An object implementing Stringer, JSONMarshaler or both.
  template <class T>
  requires(std::derived_from<T, Stringer> || std::derived_from<T, JSONMarshaler>)
      Value(std::shared_ptr<T> obj) {  // NOLINT
    Object o;
    if constexpr (std::derived_from<T, Stringer>) o.stringer = obj;
    if constexpr (std::derived_from<T, JSONMarshaler>) o.marshaler = obj;
    if (obj) {
      v_ = std::move(o);
    }
  }
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}    // NOLINT

  // A reference to `target`; an empty reference reads as null.
  static Value Ref(std::shared_ptr<const Value> target) {
    Value v;
    v.v_ = std::move(target);
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; each is valid only for its kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const {  // kText or kTyped
    return kind() == Kind::kText ? std::get<std::string>(v_) : std::get<Typed>(v_).text;
  }
  ContentKind TypedKind() const { return std::get<Typed>(v_).kind; }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }
  const Value* RefTarget() const { return std::get<std::shared_ptr<const Value>>(v_).get(); }
  const Stringer* AsStringer() const { return std::get<Object>(v_).stringer.get(); }
  const JSONMarshaler* AsMarshaler() const { return std::get<Object>(v_).marshaler.get(); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }

 private:
  struct Typed {
    ContentKind kind;
    std::string text;
  };
  struct Object {
    std::shared_ptr<const Stringer> stringer;
    std::shared_ptr<const JSONMarshaler> marshaler;
  };
  // Alternative order is the order of Kind.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Typed, base::Error,
               std::shared_ptr<const Value>, Object, std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

// The escapers' arguments as one text and a content kind. The text is
// either borrowed from the arguments (valid while they live) or owned.
struct Stringified {
  ContentKind kind = ContentKind::kPlain;
  const std::string* borrowed = nullptr;
  std::string owned;

  std::string_view text() const { return borrowed != nullptr ? std::string_view(*borrowed) : owned; }
};

// A single typed text (references followed) gives its text and kind;
// otherwise the values, references followed, are printed in their default
// form one after the other (a blank between neighbours when neither is a
// text) and the kind is plain.
Stringified stringify(std::span<const Value> args);

// The value's default form: "<nil>" for null, an absent error and an empty
// reference; numbers and bools as %v prints them; texts as they are; an
// error's text; a Stringer's String(); a JSON-only object's encoding (its
// error text when that fails); lists "[a b]"; maps "map[k:v ...]".
void AppendDefaultForm(std::string& out, const Value& v);

using EscaperFn = std::string (*)(std::span<const Value> args);

std::string attrEscaper(std::span<const Value> args);
std::string commentEscaper(std::span<const Value> args);
std::string cssEscaper(std::span<const Value> args);
std::string cssValueFilter(std::span<const Value> args);
std::string htmlNameFilter(std::span<const Value> args);
std::string htmlEscaper(std::span<const Value> args);
std::string jsRegexpEscaper(std::span<const Value> args);
std::string jsStrEscaper(std::span<const Value> args);
std::string jsValEscaper(std::span<const Value> args);
std::string htmlNospaceEscaper(std::span<const Value> args);
std::string rcdataEscaper(std::span<const Value> args);
std::string urlEscaper(std::span<const Value> args);
std::string urlFilter(std::span<const Value> args);
std::string urlNormalizer(std::span<const Value> args);

// The prefix of every name in the escaper function table.
inline constexpr std::string_view kEscaperPrefix = "_utils_tmpl_";

// Escaper name ("_utils_tmpl_htmlescaper", ...) to escaper; fourteen entries.
const std::map<std::string, EscaperFn, std::less<>>& EscaperFuncs();
// Escaper name to the name of the engine's own escaper it is equivalent to
// ("html" or "urlquery").
const std::map<std::string, std::string, std::less<>>& EscaperEquivalents();
// Escaper name to the escapers made redundant when they follow it.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& RedundantEscapers();

namespace detail {

// Builds the escaper tables (part of InitTextTables).
void InitEscapeTables();

// Appends the JSON encoding of `v`: null, bools, numbers, texts (typed or
// not, errors' texts and Stringers' texts) as strings, lists as arrays,
// maps as objects; a JSONMarshaler's own encoding. Fails for NaN and
// infinities and when a marshaler fails.
base::Error AppendJSON(std::string& out, const Value& v);

}  // namespace detail
}  // namespace utils
