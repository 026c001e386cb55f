/*
 * Fills a typed target from a document value by walking the type's description and the value
 * together. Run makes one Decoder per call; its Decode picks a branch by kind, and the pointer,
 * record, list and map branches call back into it with a longer name for each nested value. A null
 * output pointer turns the same walk into a check that leaves the target alone. Failures gather in
 * one vector, whose growth also tells the pointer and map branches that a nested decode failed,
 * and Run sorts and joins them at the end.
 */
#include "platform/decode/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/format.h"

namespace decode {
namespace {

using base::Kind;
using base::TypeDesc;

// These words go into the error texts, which the tests compare exactly. A record without a name is
// called "struct".
std::string_view KindName(const TypeDesc* t) {
  switch (t->kind) {
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kRecord: return t->name.empty() ? std::string_view("struct") : t->name;
    case Kind::kPointer: return "pointer";
  }
  return "?";
}

// Folds ASCII letters only; any other byte, including those of multi-byte UTF-8 letters, must be
// equal as it stands.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The top level has an empty name, so its fields read 'port' and not '.port'; below it the parts
// chain up, as in 'log.level'.
std::string Join(const std::string& name, std::string_view key) {
  if (name.empty()) return std::string(key);
  std::string s = name;
  s.push_back('.');
  s.append(key);
  return s;
}

// Range of an integer kind, as signed/unsigned 64-bit bounds.
struct IntRange {
  bool is_signed;
  int64_t min;
  uint64_t max;
};
// The default serves kUint64, the one integer kind without a case. Decode sends the other kinds
// elsewhere before a range is asked for.
IntRange RangeOf(Kind k) {
  switch (k) {
    case Kind::kInt8: return {true, INT8_MIN, INT8_MAX};
    case Kind::kInt16: return {true, INT16_MIN, INT16_MAX};
    case Kind::kInt32: return {true, INT32_MIN, INT32_MAX};
    case Kind::kInt64: return {true, INT64_MIN, INT64_MAX};
    case Kind::kUint8: return {false, 0, UINT8_MAX};
    case Kind::kUint16: return {false, 0, UINT16_MAX};
    case Kind::kUint32: return {false, 0, UINT32_MAX};
    default: return {false, 0, UINT64_MAX};
  }
}

template <class T>
void Store(void* out, T v) {
  // The null test sits at the very end of the work, after type and range tests, so a check reports
  // the same errors as a real decode.
  if (out) *static_cast<T*>(out) = v;
}

// The value comes as sign and magnitude, already checked against the range of `k`. Unsigned
// subtraction wraps, so a magnitude of 12 with `neg` set gives the 64-bit two's complement pattern
// of -12.
void StoreInt(Kind k, void* out, bool neg, uint64_t mag) {
  if (out) base::StoreInteger(k, out, neg ? 0 - mag : mag);
}

// A temporary of a scalar map-key type, so keys can be decoded before they
// are inserted.
using KeyTemp = std::variant<std::string, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                             uint64_t, float, double>;
// Puts a zero or empty value of kind `k` in the variant, dropping what it held. False means the
// kind cannot be a map key here: a list, map, record or pointer.
bool MakeKeyTemp(Kind k, KeyTemp* t) {
  switch (k) {
    case Kind::kString: *t = std::string(); return true;
    case Kind::kBool: *t = false; return true;
    case Kind::kInt8: *t = int8_t{}; return true;
    case Kind::kInt16: *t = int16_t{}; return true;
    case Kind::kInt32: *t = int32_t{}; return true;
    case Kind::kInt64: *t = int64_t{}; return true;
    case Kind::kUint8: *t = uint8_t{}; return true;
    case Kind::kUint16: *t = uint16_t{}; return true;
    case Kind::kUint32: *t = uint32_t{}; return true;
    case Kind::kUint64: *t = uint64_t{}; return true;
    case Kind::kFloat32: *t = float{}; return true;
    case Kind::kFloat64: *t = double{}; return true;
    default: return false;
  }
}
// The pointer aims at the alternative now held, so it is good only while `t` lives and keeps that
// alternative. It must match the key type that is passed to Decode along with it.
void* KeyTempPtr(KeyTemp* t) {
  return std::visit([](auto& v) -> void* { return &v; }, *t);
}

class Decoder {
 public:
  explicit Decoder(std::string_view tag) : tag_(tag) {}

  std::vector<std::string> errors;

  // `out` null: check only, nothing is written.
  void Decode(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    // This comes before the switch, so null is accepted for every kind. A null list item or map
    // value still has its slot, because the caller appends or inserts before calling here.
    if (in.is_null()) return;  // the field keeps its value
    switch (t->kind) {
      case Kind::kPointer: return Pointer(name, in, t, out);
      case Kind::kRecord: return Record(name, in, t, out);
      case Kind::kList: return List(name, in, t, out);
      case Kind::kMap: return Map(name, in, t, out);
      case Kind::kBool:
        if (in.type() != Value::Type::kBool) return Unconvertible(name, in, t);
        return Store<bool>(out, in.as_bool());
      case Kind::kString:
        if (!in.is_string()) return Unconvertible(name, in, t);
        if (out) *static_cast<std::string*>(out) = in.as_string();
        return;
      case Kind::kFloat32:
      case Kind::kFloat64: {
        double d;
        // Integers beyond 2^53 in magnitude may be rounded by this conversion, and no error is
        // raised for it.
        if (in.type() == Value::Type::kInt) d = static_cast<double>(in.as_int());
        else if (in.type() == Value::Type::kUint) d = static_cast<double>(in.as_uint());
        else if (in.type() == Value::Type::kDouble) d = in.as_double();
        else return Unconvertible(name, in, t);
        if (t->kind == Kind::kFloat32) Store<float>(out, static_cast<float>(d));
        else Store<double>(out, d);
        return;
      }
      default: return Integer(name, in, t, out);
    }
  }

 private:
  void Unconvertible(const std::string& name, const Value& in, const TypeDesc* t) {
    errors.push_back(base::Sprintf("'%s' expected type '%s', got unconvertible type '%s', value: '%s'", name,
                                   KindName(t), in.TypeName(), in.ShortText()));
  }
  void Overflow(const std::string& name, const Value& in, const TypeDesc* t) {
    errors.push_back(base::Sprintf("cannot parse '%s', %s overflows %s", name, in.ShortText(), KindName(t)));
  }

  void Integer(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    // Every accepted source is reduced to a sign and a 64-bit magnitude, so one pair of
    // comparisons below covers signed, unsigned and floating-point input for all target widths.
    IntRange r = RangeOf(t->kind);
    bool neg = false;
    uint64_t mag = 0;
    if (in.type() == Value::Type::kInt) {
      int64_t v = in.as_int();
      neg = v < 0;
      // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not
      // fit int64_t.
      mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else if (in.type() == Value::Type::kUint) {
      mag = in.as_uint();
    } else if (in.type() == Value::Type::kDouble) {
      // The fraction goes before the range tests, so 255.9 fits a uint8 as 255. -0.5 becomes
      // negative zero, which is not below 0, and so is stored as 0 even in an unsigned field.
      double d = std::trunc(in.as_double());
      // 2^64 and -2^63 are exact doubles; anything outside cannot fit.
      if (!std::isfinite(d) || d >= 18446744073709551616.0 || d < -9223372036854775808.0) {
        return Overflow(name, in, t);
      }
      neg = d < 0;
      mag = neg ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    } else {
      return Unconvertible(name, in, t);
    }
    if (neg) {
      // The largest negative magnitude is worked out without negating `min` itself, which would
      // overflow for INT64_MIN. For int8 it is -(-128 + 1) + 1 = 128, so -128 passes and -129 does
      // not.
      if (!r.is_signed || mag > static_cast<uint64_t>(-(r.min + 1)) + 1) return Overflow(name, in, t);
    } else if (mag > r.max) {
      return Overflow(name, in, t);
    }
    StoreInt(t->kind, out, neg, mag);
  }

  void Pointer(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    const TypeDesc* elem = t->elem();
    // A check has no pointer to follow, so it tests the element type as if the target were absent.
    if (!out) return Decode(name, in, elem, nullptr);
    void* target = const_cast<void*>(t->deref(out));
    // A target that already exists is decoded in place, so record fields the document does not
    // mention keep their values.
    if (target) return Decode(name, in, elem, target);
    // A section is made for a map, whose good fields fill it even when
    // others fail; any other value is made only when it decodes whole.
    if (!(elem->kind == Kind::kRecord && in.is_map())) {
      // A dry run with a null output shows whether the value fits. If the error count grew, the
      // pointer stays unset and the errors are already recorded; if not, the real decode below
      // repeats the walk and writes.
      size_t before = errors.size();
      Decode(name, in, elem, nullptr);
      if (errors.size() != before) return;
    }
    Decode(name, in, elem, t->make(out));
  }

  void Record(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    if (!in.is_map()) {
      errors.push_back(base::Sprintf("'%s' expected a map, got '%s'", name, in.TypeName()));
      return;
    }
    const Value::Map& m = in.as_map();
    for (const base::FieldDesc& f : t->fields) {
      bool present = false;
      std::string_view key = f.Tag(tag_, &present);
      if (present && key == "-") continue;
      // An absent tag and an empty one both fall back to the field name.
      if (key.empty()) key = f.name;
      const Value* found = nullptr;
      // The exact pass covers the whole map before the folded pass starts, so a later "run_mode"
      // beats an earlier "RUN_MODE". Among keys that differ only in case, the first in document
      // order wins. Keys that are not text are passed over.
      for (const MapEntry& e : m) {
        if (e.key.is_string() && e.key.as_string() == key) {
          found = &e.value;
          break;
        }
      }
      if (!found) {
        for (const MapEntry& e : m) {
          if (e.key.is_string() && EqualFold(e.key.as_string(), key)) {
            found = &e.value;
            break;
          }
        }
      }
      if (!found) continue;
      // The error name uses the key the field asks for, not the document's spelling: a bad "PORT"
      // is reported as 'port'.
      Decode(Join(name, key), *found, f.type(), out ? f.Addr(out) : nullptr);
    }
  }

  void List(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    if (!in.is_list()) {
      errors.push_back(base::Sprintf("'%s': source data must be an array or slice, got %s", name, in.TypeName()));
      return;
    }
    // Clearing waits until the value is known to be a list, so a value of the wrong type leaves
    // the old items in place.
    if (out) t->clear(out);
    const Value::List& l = in.as_list();
    const TypeDesc* elem = t->elem();
    for (size_t i = 0; i < l.size(); ++i) {
      // The slot is appended before the item is decoded, so a failing item still takes its place
      // and later items keep their index.
      Decode(base::Sprintf("%s[%d]", name, i), l[i], elem, out ? t->append(out) : nullptr);
    }
  }

  void Map(const std::string& name, const Value& in, const TypeDesc* t, void* out) {
    if (!in.is_map()) {
      errors.push_back(base::Sprintf("'%s' expected a map, got '%s'", name, in.TypeName()));
      return;
    }
    const TypeDesc* key_type = t->key();
    KeyTemp key;
    // The key kind is tested before the clear and before any entry is read, so an unsupported one
    // is an error even for an empty map and leaves the target as it was.
    if (!MakeKeyTemp(key_type->kind, &key)) {
      errors.push_back(base::Sprintf("'%s': map key type %s is not supported", name, KindName(key_type)));
      return;
    }
    if (out) t->clear(out);
    const TypeDesc* elem = t->elem();
    for (const MapEntry& e : in.as_map()) {
      std::string entry_name = base::Sprintf("%s[%s]", name, e.key.ShortText());
      // Decode accepts null silently and would leave the key at its zero value, so a null key has
      // to be refused here.
      if (e.key.is_null()) {
        errors.push_back(base::Sprintf("'%s' has a null map key", name));
        continue;
      }
      // Starts each entry from a zero key, so nothing of the previous entry's key remains.
      MakeKeyTemp(key_type->kind, &key);
      size_t before = errors.size();
      // Keys are decoded into the temporary even during a check, so a key of -1 for an unsigned
      // key type is found there too. A bad key drops its entry, while a bad value leaves the
      // inserted entry behind.
      Decode(entry_name, e.key, key_type, KeyTempPtr(&key));
      if (errors.size() != before) continue;
      Decode(entry_name, e.value, elem, out ? t->insert(out, KeyTempPtr(&key)) : nullptr);
    }
  }

  // A view, so the caller's tag text must outlive the Decoder; Run keeps it only for the length of
  // one call.
  std::string_view tag_;
};

base::Error Run(const Value& in, const TypeDesc* type, void* out, std::string_view tag_name, bool check) {
  // `check` tells a null output that is wanted from one passed by mistake; only the latter is an
  // error.
  if (type == nullptr || (!check && out == nullptr)) {
    return base::Error::New("decode: the target must be a described value reached through a non-null pointer");
  }
  Decoder d(tag_name);
  d.Decode("", in, type, check ? nullptr : out);
  if (d.errors.empty()) return {};
  // Sorting by text makes the message independent of the order in which fields and map entries
  // were visited.
  std::sort(d.errors.begin(), d.errors.end());
  // This newline and the one that starts each item leave a blank line under the heading.
  std::string text = base::Sprintf("%d error(s) decoding:\n", d.errors.size());
  for (const std::string& e : d.errors) {
    text += "\n* ";
    text += e;
  }
  return base::Error::New(std::move(text));
}

}  // namespace

base::Error Decode(const Value& in, const base::TypeDesc* type, void* out, std::string_view tag_name) {
  return Run(in, type, out, tag_name, false);
}

base::Error Check(const Value& in, const base::TypeDesc* type, std::string_view tag_name) {
  return Run(in, type, nullptr, tag_name, true);
}

}  // namespace decode
