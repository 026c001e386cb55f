// Number texts, default text forms of values and scanning into holders.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/base/format.h"
#include "platform/base/number.h"
#include "platform/sql/parse.h"
#include "platform/sql/sql.h"

namespace sql {

namespace {

// Folds only `a`, so `b` must already be lower case, as the words passed by ParseFloat are: "INF"
// matches "inf", but "inf" would not match "INF".
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Width is in bytes. Anything but 1, 2 or 4 counts as 8, the same fallback as the stores in
// AssignInt.
const char* IntTypeName(int width, bool is_signed) {
  switch (width) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int32" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}

}  // namespace

// Strips one sign, matches the special words, then leaves the digits to from_chars. `*out` is
// written only on success.
bool ParseFloat(std::string_view s, double* out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a minus itself, so without this check "--5" would lose one sign above, parse
  // as -5 and come out as 5.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  if (IEquals(body, "inf") || IEquals(body, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (IEquals(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Only digits, one point, and an exponent; from_chars would also take
  // forms we do not want (hex digits with chars_format::hex, "inf" spelled
  // other ways), so check the characters first.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1-2" passes the character check, but parsing stops after the
  // 1. A number beyond the range of double, such as "1e999", sets ec and is refused too.
  if (ec != std::errc() || p != body.data() + body.size()) return false;
  *out = neg ? -v : v;
  return true;
}

std::string FormatFloat(double v, bool is32) { return base::ShortestFloat(v, is32); }

// NULL and empty bytes both give an empty string, so the Assign functions test null() before they
// use the text.
std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNull: return std::string();
    case Kind::kBytes: return std::string(bytes_);
    case Kind::kInt64: return std::to_string(i_);
    case Kind::kFloat32: return FormatFloat(f_, true);
    case Kind::kFloat64: return FormatFloat(f_, false);
  }
  return std::string();
}

namespace internal {

base::Error AssignString(void* p, const Value& v) {
  if (v.null()) return base::Error::New("converting NULL to string is unsupported");
  auto& s = *static_cast<std::string*>(p);
  if (v.kind() == Value::Kind::kBytes) s.assign(v.bytes());
  else s = v.Text();
  return {};
}

// `p` must point to an integer of exactly `width` bytes and the given signedness, since the casts
// rely on both. The holder is written only after the range check, so an error leaves it unchanged.
base::Error AssignInt(void* p, const Value& v, int width, bool is_signed) {
  const char* type = IntTypeName(width, is_signed);
  if (v.null()) return base::Errorf("converting NULL to %s is unsupported", type);
  std::string text = v.Text();
  if (is_signed) {
    int64_t x = 0;
    if (v.kind() == Value::Kind::kInt64) {
      x = v.int64();
    } else if (!base::ParseInt(text, &x)) {
      return base::Errorf("converting %q to %s: invalid syntax", text, type);
    }
    // For width 1 the shift gives 128, so the range is -128 to 127. Width 8 takes the type's own
    // limits, because the same arithmetic would overflow.
    int64_t lo = width >= 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (width * 8 - 1));
    int64_t hi = width >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (width * 8 - 1)) - 1;
    if (x < lo || x > hi) return base::Errorf("converting %q to %s: value out of range", text, type);
    switch (width) {
      case 1: *static_cast<int8_t*>(p) = static_cast<int8_t>(x); break;
      case 2: *static_cast<int16_t*>(p) = static_cast<int16_t>(x); break;
      case 4: *static_cast<int32_t*>(p) = static_cast<int32_t>(x); break;
      default: *static_cast<int64_t*>(p) = x; break;
    }
    return {};
  }
  uint64_t u = 0;
  // A negative integer is not cast, which would turn -1 into 18446744073709551615; its text goes
  // to the parser with signs turned off.
  if (v.kind() == Value::Kind::kInt64 && v.int64() >= 0) {
    u = static_cast<uint64_t>(v.int64());
  } else if (!base::ParseInt(text, &u, base::IntOptions{.sign = false})) {
    return base::Errorf("converting %q to %s: invalid syntax", text, type);
  }
  // Width 1 gives 256 - 1 = 255. Shifting by 64 bits is undefined, hence the separate case for
  // width 8.
  uint64_t hi = width >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (width * 8)) - 1;
  if (u > hi) return base::Errorf("converting %q to %s: value out of range", text, type);
  switch (width) {
    case 1: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(u); break;
    case 2: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(u); break;
    case 4: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(u); break;
    default: *static_cast<uint64_t*>(p) = u; break;
  }
  return {};
}

base::Error AssignFloat(void* p, const Value& v, bool is32) {
  const char* type = is32 ? "float32" : "float64";
  if (v.null()) return base::Errorf("converting NULL to %s is unsupported", type);
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: d = v.float64(); break;
    case Value::Kind::kInt64: d = static_cast<double>(v.int64()); break;
    // NULL has returned above, so only bytes are left here.
    default:
      if (!ParseFloat(v.bytes(), &d)) return base::Errorf("converting %q to %s: invalid syntax", v.bytes(), type);
  }
  if (is32) *static_cast<float*>(p) = static_cast<float>(d);
  else *static_cast<double*>(p) = d;
  return {};
}

// The counts are compared before anything is written. After that the first failure ends the scan,
// and destinations before that column keep their new values.
base::Error ScanValues(std::span<const Value> values, std::span<const std::string> columns,
                       std::span<const ScanDest> dests) {
  if (dests.size() != values.size()) {
    return base::Errorf("sql: expected %d destination arguments in Scan, not %d", values.size(), dests.size());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (base::Error e = dests[i].assign(dests[i].ptr, values[i])) {
      std::string_view name = i < columns.size() ? std::string_view(columns[i]) : std::string_view();
      return base::Errorf("sql: Scan error on column index %d, name %q: %s", i, name, e.text());
    }
  }
  return {};
}

}  // namespace internal

}  // namespace sql
