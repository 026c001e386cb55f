/*
 * Builds, searches and prints document values. The factory functions set the single member v_, and
 * the type it holds drives TypeName and ShortText. Maps keep their entries in insertion order, so
 * Find and Set scan them from the front.
 */
#include "platform/decode/value.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace decode {

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  // Anything that fits int64 is stored as Int, so 5 compares equal whichever integer factory made
  // it, and a kUint made here is above 2^63 - 1.
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Int(static_cast<int64_t>(u));
  Value v;
  v.v_ = u;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.v_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::MakeList() { return MakeList(List()); }
Value Value::MakeMap() { return MakeMap(Map()); }

Value Value::MakeList(List l) {
  Value v;
  v.v_ = std::move(l);
  return v;
}
Value Value::MakeMap(Map m) {
  Value v;
  v.v_ = std::move(m);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const MapEntry& e : as_map()) {
    // Non-string keys are skipped, so an integer key 1 is not found as "1". The result points into
    // this map, so do not keep it across changes to the map.
    if (e.key.is_string() && e.key.as_string() == key) return &e.value;
  }
  return nullptr;
}

void Value::Set(Value key, Value v) {
  Map& m = as_map();
  for (MapEntry& e : m) {
    if (e.key == key) {
      // A known key keeps its position; only the value changes.
      e.value = std::move(v);
      return;
    }
  }
  m.push_back(MapEntry{std::move(key), std::move(v)});
}

std::string_view Value::TypeName() const {
  switch (type()) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kInt: return "int";
    case Type::kUint: return "uint";
    case Type::kDouble: return "float64";
    case Type::kString: return "string";
    case Type::kList: return "list";
    case Type::kMap: return "map";
  }
  return "?";
}

std::string Value::ShortText() const {
  switch (type()) {
    case Type::kNull: return "<nil>";
    case Type::kBool: return as_bool() ? "true" : "false";
    case Type::kInt: return std::to_string(as_int());
    case Type::kUint: return std::to_string(as_uint());
    case Type::kDouble: {
      char buf[64];
      // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", as_double());
      return buf;
    }
    case Type::kString: return as_string();
    case Type::kList: return "[...]";
    case Type::kMap: return "map[...]";
  }
  return "";
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace decode
