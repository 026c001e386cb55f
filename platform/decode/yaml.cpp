/*
 * Turns YAML text into a Value tree. yaml-cpp parses the text into nodes, then one Converter walks
 * them depth first and types the scalars by its own rules instead of yaml-cpp's conversions. The
 * first failure is stored in the converter's `error`; after that the recursion unwinds with empty
 * values, so the caller must look at `error` before trusting the result. Exceptions from parsing
 * or walking are turned into error values at the entry point.
 */
#include "platform/decode/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/base/format.h"

namespace decode {
namespace {

// Upper bound on the values one document may expand to; aliases can repeat
// a node many times over, so a short text can otherwise expand without end.
constexpr size_t kMaxNodes = size_t{1} << 18;

// Nothing left after `from` counts as no match, so a lone "-" or an empty text is never taken for
// a number.
bool AllOf(std::string_view s, size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Other spellings, such as "yes", "on" or "tRUE", give no value and stay text when plain.
std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integer of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. Too
// large for 64 bits: a floating-point value, as a decimal it still is one.
std::optional<Value> IntText(std::string_view s) {
  // strtoull and strtod need a terminated string, which a string_view does not promise.
  std::string text(s);
  int base = 10;
  size_t digits = 0;
  // A prefix needs at least one digit after it and takes no sign: "0x" and "-0x1F" go to the
  // decimal branch and fail there at the 'x'.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    if (!AllOf(s, 2, IsHex)) return std::nullopt;
    base = 16;
    digits = 2;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    if (!AllOf(s, 2, IsOct)) return std::nullopt;
    base = 8;
    digits = 2;
  } else {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (!AllOf(s, i, IsDec)) return std::nullopt;
  }
  // The prefix is skipped and the base passed explicitly: "0o17" is read as "17" in base 8, giving
  // 15, while "017" is decimal 17.
  const char* begin = text.c_str() + digits;
  char* end = nullptr;
  // The strto functions set errno on overflow but do not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  // Unsigned unless there is a minus sign, so 18446744073709551615 still fits; negative numbers
  // reach down to -9223372036854775808.
  if (text[0] != '-') {
    unsigned long long u = std::strtoull(begin, &end, base);
    if (errno == 0 && *end == '\0') return Value::Uint(u);
  } else {
    long long i = std::strtoll(begin, &end, base);
    if (errno == 0 && *end == '\0') return Value::Int(i);
  }
  // An oversized hex or octal number gets no floating-point fallback; as a plain scalar it ends up
  // as text.
  if (base != 10) return std::nullopt;
  return Value::Double(std::strtod(text.c_str(), nullptr));
}

// Float of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// [-+]?.inf in three spellings, .nan in three spellings.
std::optional<Value> FloatText(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value::Double(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the whole text, not `body`: a signed "-.nan" does not match and has no digits
  // below, so it is not a float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Double(std::numeric_limits<double>::quiet_NaN());
  // The grammar is checked by hand because strtod alone would also accept "inf", "nan", hex floats
  // and leading blanks.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && IsDec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDec(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the dot is enough: "1." and ".5" pass, "." and ".e5" do not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters mean it is no number: "1.2.3" stops at the second dot, at 3 of 5.
  if (i != body.size()) return std::nullopt;
  return Value::Double(std::strtod(std::string(s).c_str(), nullptr));
}

// The order matters: FloatText also matches "12", so integers must be tried first to keep their
// type. Text is what remains.
Value ResolvePlain(const std::string& s) {
  if (IsNullText(s)) return Value();
  if (auto b = BoolText(s)) return Value::Bool(*b);
  if (auto i = IntText(s)) return *i;
  if (auto f = FloatText(s)) return *f;
  return Value::String(s);
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Holds the state of one conversion, the node count and the first error, so each document needs a
// fresh instance.
class Converter {
 public:
  base::Error error;

  Value Convert(const YAML::Node& n, int depth) {
    if (error) return Value();
    // The root is at depth 0, so a node at exactly kMaxDepth still converts and its children fail.
    // This also bounds the recursion on the stack.
    if (depth > kMaxDepth) {
      Fail(n, base::Sprintf("nesting deeper than %d levels", kMaxDepth));
      return Value();
    }
    // Counts visits, not distinct nodes: a node reached through ten aliases counts ten times. Keys
    // count too, so a map with one scalar pair costs three.
    if (++nodes_ > kMaxNodes) {
      Fail(n, "document expands to too many values");
      return Value();
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value();
      case YAML::NodeType::Scalar: return Scalar(n);
      case YAML::NodeType::Sequence: {
        Value::List list;
        list.reserve(n.size());
        for (const YAML::Node& item : n) {
          list.push_back(Convert(item, depth + 1));
          if (error) return Value();
        }
        return Value::MakeList(std::move(list));
      }
      case YAML::NodeType::Map: {
        Value out = Value::MakeMap();
        // Text keys are checked through this set; keys of other types are compared one by one with
        // the entries so far. The check uses converted keys, so a and "a" are duplicates.
        std::unordered_set<std::string> text_keys;
        for (auto it = n.begin(); it != n.end(); ++it) {
          Value key = Convert(it->first, depth + 1);
          if (error) return Value();
          bool dup = false;
          if (key.is_string()) {
            dup = !text_keys.insert(key.as_string()).second;
          } else {
            for (const MapEntry& e : out.as_map()) dup = dup || e.key == key;
          }
          if (dup) {
            Fail(it->first, base::Sprintf("mapping key %q already defined", key.ShortText()));
            return Value();
          }
          Value value = Convert(it->second, depth + 1);
          if (error) return Value();
          out.as_map().push_back(MapEntry{std::move(key), std::move(value)});
        }
        return out;
      }
    }
    return Value();
  }

 private:
  void Fail(const YAML::Node& n, const std::string& what) {
    // yaml-cpp counts lines from zero, hence the + 1; a null mark has no position to report.
    YAML::Mark m = n.Mark();
    if (m.is_null()) {
      error = base::Errorf("yaml: %s", what);
    } else {
      error = base::Errorf("yaml: line %d: %s", m.line + 1, what);
    }
  }

  Value Scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    const std::string& tag = n.Tag();
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", which is how 12
    // and "12" are told apart.
    if (tag == "?" || tag.empty()) return ResolvePlain(s);
    if (tag == "!") return Value::String(s);
    if (tag.rfind(kCoreTag, 0) != 0) return ResolvePlain(s);  // a local tag: read by content
    std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
    if (kind == "str") return Value::String(s);
    if (kind == "null") return Value();
    if (kind == "bool") {
      if (auto b = BoolText(s)) return Value::Bool(*b);
    } else if (kind == "int") {
      // IntText falls back to a double for oversized decimals; under !!int that is refused, so
      // !!int 18446744073709551616 is an error.
      if (auto i = IntText(s); i && i->type() != Value::Type::kDouble) return *i;
    } else if (kind == "float") {
      // Integer notation is valid here and is widened: !!float 0x10 gives 16.0, which FloatText
      // alone would not read.
      if (auto i = IntText(s)) {
        if (i->type() == Value::Type::kInt) return Value::Double(static_cast<double>(i->as_int()));
        if (i->type() == Value::Type::kUint) return Value::Double(static_cast<double>(i->as_uint()));
        return *i;
      }
      if (auto f = FloatText(s)) return *f;
    } else {
      return ResolvePlain(s);
    }
    // Reached when the text does not fit a forced type, as in !!int abc.
    Fail(n, base::Sprintf("cannot decode %q as !!%s", s, kind));
    return Value();
  }

  size_t nodes_ = 0;
};

}  // namespace

base::Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Converter c;
    Value v = c.Convert(root, 0);
    // A failed conversion returns an empty Value, the same as a null document; only `error` tells
    // them apart.
    if (c.error) return c.error;
    return v;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Errorf("yaml: %s", e.msg);
    return base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

}  // namespace decode
