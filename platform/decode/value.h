// A generic document value: null, switch, signed or unsigned integer,
// floating-point number, text, list or map. It is what the YAML and JSON
// readers produce and what the record decoder reads. Map keys are values
// too (YAML keys may be numbers); a map keeps the document's order and holds
// each key once. Plain value type: copyable, not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace decode {

class Value;
struct MapEntry;

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::vector<MapEntry>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Int(int64_t i);
  // An unsigned integer; values that fit int64 are stored as Int.
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  // Empty ones have overloads of their own rather than default arguments:
  // a default argument would need MapEntry complete at this point.
  static Value MakeList();
  static Value MakeList(List l);
  static Value MakeMap();
  static Value MakeMap(Map m);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_map() const { return type() == Type::kMap; }
  bool is_list() const { return type() == Type::kList; }
  bool is_string() const { return type() == Type::kString; }

  // Accessors; each requires the matching type.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // Map only: the value under the text key `key`, or null when absent.
  const Value* Find(std::string_view key) const;
  // Map only: sets `key` to `v`, replacing an entry with an equal key.
  void Set(Value key, Value v);

  // Name of the value's type for messages: "null", "bool", "int", "uint",
  // "float64", "string", "list", "map".
  std::string_view TypeName() const;
  // A short text form for messages: scalars as written, "[...]" and "map[...]".
  std::string ShortText() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) { return a.key == b.key && a.value == b.value; }
};

// Deepest nesting of lists and maps the readers accept; deeper documents are
// an error, so no reader or destructor recurses without bound.
inline constexpr int kMaxDepth = 256;

}  // namespace decode
