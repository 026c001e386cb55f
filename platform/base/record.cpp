/*
 * Moves integers through 64-bit values by switching on a run-time Kind, and picks one key's value
 * out of a tag text. The two loads pass kinds of the other signedness to each other, so either
 * accepts any integer kind. TagValue stands apart: it scans once from the left and returns a view
 * into the tag, which must outlive the result.
 */
#include "platform/base/record.h"

namespace base {

int64_t LoadSigned(Kind k, const void* p) {
  switch (k) {
    case Kind::kInt8: return *static_cast<const int8_t*>(p);
    case Kind::kInt16: return *static_cast<const int16_t*>(p);
    case Kind::kInt32: return *static_cast<const int32_t*>(p);
    case Kind::kInt64: return *static_cast<const int64_t*>(p);
    default: return static_cast<int64_t>(LoadUnsigned(k, p));
  }
}

// Signed kinds are sign-extended, so an int8 of -1 loads as 2^64 - 1. They are listed by name so
// that a non-integer kind ends at 0 rather than bouncing between the two loads without end.
uint64_t LoadUnsigned(Kind k, const void* p) {
  switch (k) {
    case Kind::kUint8: return *static_cast<const uint8_t*>(p);
    case Kind::kUint16: return *static_cast<const uint16_t*>(p);
    case Kind::kUint32: return *static_cast<const uint32_t*>(p);
    case Kind::kUint64: return *static_cast<const uint64_t*>(p);
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: return static_cast<uint64_t>(LoadSigned(k, p));
    default: return 0;
  }
}

void StoreInteger(Kind k, void* p, uint64_t bits) {
  switch (k) {
    case Kind::kInt8: *static_cast<int8_t*>(p) = static_cast<int8_t>(bits); break;
    case Kind::kInt16: *static_cast<int16_t*>(p) = static_cast<int16_t>(bits); break;
    case Kind::kInt32: *static_cast<int32_t*>(p) = static_cast<int32_t>(bits); break;
    case Kind::kInt64: *static_cast<int64_t*>(p) = static_cast<int64_t>(bits); break;
    case Kind::kUint8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(bits); break;
    case Kind::kUint16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(bits); break;
    case Kind::kUint32: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(bits); break;
    case Kind::kUint64: *static_cast<uint64_t*>(p) = bits; break;
    default: break;
  }
}

std::string_view TagValue(std::string_view tag, std::string_view key, bool* present) {
  if (present) *present = false;
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t name_start = i;
    while (i < tag.size() && tag[i] != ':' && tag[i] != ' ' && tag[i] != '"') ++i;
    // Text that breaks the key:"value" form ends the search, as do trailing blanks, which leave i
    // at the end.
    if (i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return {};
    std::string_view name = tag.substr(name_start, i - name_start);
    i += 2;
    size_t value_start = i;
    while (i < tag.size() && tag[i] != '"') {
      // Steps over an escaped character so that \" does not close the value; the backslash stays
      // in the result.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) return {};
    std::string_view value = tag.substr(value_start, i - value_start);
    ++i;
    if (name == key) {
      if (present) *present = true;
      return value.substr(0, value.find(','));
    }
  }
  return {};
}

}  // namespace base
