// Run-time descriptions of value types and records. A record type lists its
// fields once with BASE_RECORD / BASE_FIELD, each with a tag text of
// key:"value" pairs (`yaml:"port" json:"port,omitempty" sql:"club_id"`). The descriptions serve
// the text formatter (%v, %+v), the configuration decoder (fills a record from
// a decoded document by tag) and the database result mapping (fills records by
// their `sql` keys). Descriptions are immutable statics, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace base {

enum class Kind : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kList,     // std::vector<T>
  kMap,      // std::map<K, V> / std::unordered_map<K, V>
  kRecord,   // a type described with BASE_RECORD
  kPointer,  // std::shared_ptr<T> / std::optional<T>: may be absent
};

inline bool IsSigned(Kind k) { return k >= Kind::kInt8 && k <= Kind::kInt64; }
inline bool IsUnsigned(Kind k) { return k >= Kind::kUint8 && k <= Kind::kUint64; }
inline bool IsInteger(Kind k) { return IsSigned(k) || IsUnsigned(k); }
inline bool IsFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

struct TypeDesc;

// Integer values of any width. Load widens the value at `p` (of integer kind
// `k`) to 64 bits; StoreInteger keeps the low bits of `bits` in the width of
// `k`, as a two's-complement number for signed kinds (300 into int8 is 44).
int64_t LoadSigned(Kind k, const void* p);
uint64_t LoadUnsigned(Kind k, const void* p);
void StoreInteger(Kind k, void* p, uint64_t bits);

// Value of key `key` in a tag text (key:"value" pairs separated by
// blanks), up to the first comma; empty when the key is absent. `present` tells an absent key from an empty value.
std::string_view TagValue(std::string_view tag, std::string_view key, bool* present = nullptr);

struct FieldDesc {
  std::string_view name;
  std::string_view tag;
  const TypeDesc* (*type)();
  void* (*addr)(void* record);

  std::string_view Tag(std::string_view key, bool* present = nullptr) const { return TagValue(tag, key, present); }
  void* Addr(void* record) const { return addr(record); }
  const void* Addr(const void* record) const { return addr(const_cast<void*>(record)); }
};

struct TypeDesc {
  Kind kind;
  std::string_view name;  // record name, or empty

  // kRecord
  std::span<const FieldDesc> fields;

  // kList, kMap (value), kPointer (pointee)
  const TypeDesc* (*elem)() = nullptr;
  // kMap
  const TypeDesc* (*key)() = nullptr;

  // kList and kMap
  size_t (*size)(const void* obj) = nullptr;
  void (*clear)(void* obj) = nullptr;
  // kList: appends a default element, returns it; at() reads element i.
  void* (*append)(void* obj) = nullptr;
  const void* (*at)(const void* obj, size_t i) = nullptr;
  // kMap: visit every entry; insert() finds or default-inserts `key` (which
  // points at a value of the key type) and returns the mapped value.
  void (*for_each)(const void* obj, void* ctx, void (*fn)(void* ctx, const void* k, const void* v)) = nullptr;
  void* (*insert)(void* obj, const void* key) = nullptr;
  // kPointer: deref() is null when absent; make() makes a fresh pointee
  // (replacing any) and returns it; reset() makes it absent.
  const void* (*deref)(const void* obj) = nullptr;
  void* (*make)(void* obj) = nullptr;
  void (*reset)(void* obj) = nullptr;
  // Every kind: reset to the type's zero value.
  void (*zero)(void* obj) = nullptr;
};

template <class T>
const TypeDesc* TypeOf();

namespace record_detail {

template <class T>
concept Described = requires(const T* p) {
  BaseDescribe(p);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr Kind ScalarKind() {
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? Kind::kFloat32 : Kind::kFloat64;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Kind::kInt8 : sizeof(T) == 2 ? Kind::kInt16 : sizeof(T) == 4 ? Kind::kInt32 : Kind::kInt64;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T) == 1   ? Kind::kUint8
           : sizeof(T) == 2 ? Kind::kUint16
           : sizeof(T) == 4 ? Kind::kUint32
                            : Kind::kUint64;
  } else {
    static_assert(sizeof(T) == 0, "type has no description");
  }
}

template <class T>
void Zero(void* p) {
  *static_cast<T*>(p) = T{};
}

template <class T>
const TypeDesc* Make() {
  if constexpr (Described<T>) {
    return BaseDescribe(static_cast<const T*>(nullptr));
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static const TypeDesc d = [] {
      TypeDesc t{Kind::kList, {}};
      t.elem = &TypeOf<E>;
      t.size = [](const void* o) { return static_cast<const T*>(o)->size(); };
      t.clear = [](void* o) { static_cast<T*>(o)->clear(); };
      t.append = [](void* o) -> void* { return &static_cast<T*>(o)->emplace_back(); };
      t.at = [](const void* o, size_t i) -> const void* { return &(*static_cast<const T*>(o))[i]; };
      t.zero = &Zero<T>;
      return t;
    }();
    return &d;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    static const TypeDesc d = [] {
      TypeDesc t{Kind::kMap, {}};
      t.elem = &TypeOf<V>;
      t.key = &TypeOf<K>;
      t.size = [](const void* o) { return static_cast<const T*>(o)->size(); };
      t.clear = [](void* o) { static_cast<T*>(o)->clear(); };
      t.for_each = [](const void* o, void* ctx, void (*fn)(void*, const void*, const void*)) {
        for (const auto& [k, v] : *static_cast<const T*>(o)) fn(ctx, &k, &v);
      };
      t.insert = [](void* o, const void* k) -> void* { return &(*static_cast<T*>(o))[*static_cast<const K*>(k)]; };
      t.zero = &Zero<T>;
      return t;
    }();
    return &d;
  } else {
    static const TypeDesc d = [] {
      TypeDesc t{ScalarKind<T>(), {}};
      t.zero = &Zero<T>;
      return t;
    }();
    return &d;
  }
}

template <class P, class E>
const TypeDesc* MakePointer() {
  static const TypeDesc d = [] {
    TypeDesc t{Kind::kPointer, {}};
    t.elem = &TypeOf<E>;
    if constexpr (IsShared<P>::value) {
      t.deref = [](const void* o) -> const void* { return static_cast<const P*>(o)->get(); };
      t.make = [](void* o) -> void* {
        auto& p = *static_cast<P*>(o);
        p = std::make_shared<E>();
        return p.get();
      };
    } else {
      t.deref = [](const void* o) -> const void* {
        const auto& p = *static_cast<const P*>(o);
        return p ? &*p : nullptr;
      };
      t.make = [](void* o) -> void* { return &static_cast<P*>(o)->emplace(); };
    }
    t.reset = [](void* o) { static_cast<P*>(o)->reset(); };
    t.zero = t.reset;
    return t;
  }();
  return &d;
}

}  // namespace record_detail

template <class T>
const TypeDesc* TypeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (record_detail::IsShared<U>::value) {
    return record_detail::MakePointer<U, typename U::element_type>();
  } else if constexpr (record_detail::IsOptional<U>::value) {
    return record_detail::MakePointer<U, typename U::value_type>();
  } else {
    return record_detail::Make<U>();
  }
}

// True when T can be handled through a TypeDesc.
template <class T>
concept Describable = (record_detail::Described<T> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       record_detail::IsVector<T>::value || record_detail::IsMap<T>::value ||
                       record_detail::IsShared<T>::value || record_detail::IsOptional<T>::value);

}  // namespace base

// Describes record type T (in T's namespace, after its definition):
//   BASE_RECORD(EntityLog, BASE_FIELD(Dir, R"(yaml:"dir")"), ...)
#define BASE_RECORD(T, ...)                                   \
  inline const ::base::TypeDesc* BaseDescribe(const T*) {     \
    using BaseSelf_ = T;                                      \
    static const ::base::FieldDesc kFields[] = {__VA_ARGS__}; \
    static const ::base::TypeDesc kDesc = [] {                \
      ::base::TypeDesc d{::base::Kind::kRecord, #T};          \
      d.fields = kFields;                                     \
      d.zero = [](void* p) { *static_cast<T*>(p) = T{}; };    \
      return d;                                               \
    }();                                                      \
    return &kDesc;                                            \
  }

#define BASE_FIELD(name, tag)                                              \
  ::base::FieldDesc {                                                      \
#name, tag, &::base::TypeOf < decltype(BaseSelf_::name)>,              \
        [](void* p) -> void* { return &static_cast<BaseSelf_*>(p)->name; } \
  }
