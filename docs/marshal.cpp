#include "docs/marshal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"

namespace docs {
namespace {

using base::Kind;
using base::TypeDesc;

void AppendString(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit results, such as -9223372036854775808, take 20 characters, so to_chars
  // can't run out of room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same number: plain decimals for
// magnitudes from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
template <class F>
base::Error AppendFloat(std::string& out, F v) {
  // JSON has no notation for these, so they are refused before anything is written.
  if (std::isnan(v) || std::isinf(v)) {
    return base::Error::New(std::isnan(v) ? "json: unsupported value: NaN" : "json: unsupported value: Inf");
  }
  char buf[64];
  F a = std::fabs(v);
  // Without the test for zero, 0 would count as smaller than 1e-6 and come out as 0e+0.
  bool exponent = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  auto r = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  size_t e = text.find('e');
  // to_chars pads the exponent to two digits. In 1e-07 the e is at index 1 and the padding at
  // index 3, so 1e- and 7 are kept; in 1e+21 index 3 holds a 2 and the text stays whole.
  if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
    // "1e-07" -> "1e-7"
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
  } else {
    out.append(text);
  }
  return {};
}

// Decides what omitempty drops. A float of -0.0 compares equal to 0 and is dropped; NaN does not,
// so it still reaches AppendFloat and fails.
bool IsZero(const TypeDesc* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return !*static_cast<const bool*>(v);
    case Kind::kInt8: return *static_cast<const int8_t*>(v) == 0;
    case Kind::kInt16: return *static_cast<const int16_t*>(v) == 0;
    case Kind::kInt32: return *static_cast<const int32_t*>(v) == 0;
    case Kind::kInt64: return *static_cast<const int64_t*>(v) == 0;
    case Kind::kUint8: return *static_cast<const uint8_t*>(v) == 0;
    case Kind::kUint16: return *static_cast<const uint16_t*>(v) == 0;
    case Kind::kUint32: return *static_cast<const uint32_t*>(v) == 0;
    case Kind::kUint64: return *static_cast<const uint64_t*>(v) == 0;
    case Kind::kFloat32: return *static_cast<const float*>(v) == 0;
    case Kind::kFloat64: return *static_cast<const double*>(v) == 0;
    case Kind::kString: return static_cast<const std::string*>(v)->empty();
    case Kind::kList:
    case Kind::kMap: return t->size(v) == 0;
    // Only an absent reference counts; one that points to 0 or to an empty text is still written.
    case Kind::kPointer: return t->deref(v) == nullptr;
    case Kind::kRecord: return false;  // records are never left out
  }
  return false;
}

// The member name of a map key, or an error for keys that have none.
base::Error KeyText(const TypeDesc* t, const void* k, std::string& text) {
  // AppendInteger adds to the end, so the text has to start out empty.
  text.clear();
  switch (t->kind) {
    case Kind::kString: text = *static_cast<const std::string*>(k); return {};
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: AppendInteger(text, base::LoadSigned(t->kind, k)); return {};
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: AppendInteger(text, base::LoadUnsigned(t->kind, k)); return {};
    // Keys are checked entry by entry, so an empty map with, say, bool keys never gets here and
    // encodes as {}.
    default: return base::Error::New("json: unsupported map key type");
  }
}

// The result of ParseJsonTag. The name is a view into the tag text and must not outlive it.
struct JsonTag {
  std::string_view name;  // empty: use the field name
  bool omitempty = false;
  bool skip = false;
};

// The `json:"name,opt,..."` part of a field's tag text.
JsonTag ParseJsonTag(std::string_view tag) {
  JsonTag out;
  constexpr std::string_view kKey = "json:\"";
  size_t at = 0;
  // A match counts only at the start or after a space, so a key that merely ends in json is passed
  // over. In yaml:"id" json:"id" the match is at index 10, right after the space.
  while ((at = tag.find(kKey, at)) != std::string_view::npos) {
    if (at == 0 || tag[at - 1] == ' ') break;
    at += kKey.size();
  }
  if (at == std::string_view::npos) return out;
  std::string_view value = tag.substr(at + kKey.size());
  value = value.substr(0, value.find('"'));
  // Only a lone - skips the field; a value of "-," gives it the member name - instead.
  if (value == "-") {
    out.skip = true;
    return out;
  }
  size_t comma = value.find(',');
  // Without a comma the whole value is the name. For ",omitempty" the comma is at 0, so the name
  // is empty and the field name gets used.
  out.name = value.substr(0, comma);
  while (comma != std::string_view::npos) {
    // Drops the part up to the comma just found, then tests the next option; unknown options are
    // ignored.
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    if (value.substr(0, comma) == "omitempty") out.omitempty = true;
  }
  return out;
}

struct MapMember {
  std::string key;
  // Points at the value where for_each found it, so the map must not change until Append has
  // written the entry.
  const void* value;
};

// The casts are unchecked: v must point to a value of the very type that t describes.
base::Error Append(std::string& out, const TypeDesc* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: out += *static_cast<const bool*>(v) ? "true" : "false"; return {};
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: AppendInteger(out, base::LoadSigned(t->kind, v)); return {};
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: AppendInteger(out, base::LoadUnsigned(t->kind, v)); return {};
    case Kind::kFloat32: return AppendFloat(out, *static_cast<const float*>(v));
    case Kind::kFloat64: return AppendFloat(out, *static_cast<const double*>(v));
    case Kind::kString: AppendString(out, *static_cast<const std::string*>(v)); return {};
    case Kind::kList: {
      const TypeDesc* et = t->elem();
      size_t n = t->size(v);
      out.push_back('[');
      for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        if (base::Error err = Append(out, et, t->at(v, i))) return err;
      }
      out.push_back(']');
      return {};
    }
    case Kind::kMap: {
      const TypeDesc* kt = t->key();
      // Handed to for_each as an untyped pointer, because the callback captures nothing and has no
      // other way to reach these three.
      struct Ctx {
        const TypeDesc* kt;
        std::vector<MapMember> members;
        base::Error err;
      } ctx{kt, {}, {}};
      ctx.members.reserve(t->size(v));
      t->for_each(v, &ctx, [](void* c, const void* k, const void* val) {
        auto& x = *static_cast<Ctx*>(c);
        // The callback returns nothing that could stop the walk, so entries after the first bad
        // key are passed over and that first error is kept.
        if (x.err) return;
        MapMember m{{}, val};
        x.err = KeyText(x.kt, k, m.key);
        x.members.push_back(std::move(m));
      });
      if (ctx.err) return ctx.err;
      // An unordered map is walked in no fixed order; sorting makes the output repeatable. Keys
      // compare as text, so 10 comes before 9.
      std::sort(ctx.members.begin(), ctx.members.end(),
                [](const MapMember& a, const MapMember& b) { return a.key < b.key; });
      const TypeDesc* vt = t->elem();
      out.push_back('{');
      for (size_t i = 0; i < ctx.members.size(); ++i) {
        if (i) out.push_back(',');
        AppendString(out, ctx.members[i].key);
        out.push_back(':');
        if (base::Error err = Append(out, vt, ctx.members[i].value)) return err;
      }
      out.push_back('}');
      return {};
    }
    case Kind::kRecord: {
      out.push_back('{');
      // An index can't tell when a comma is due, as the fields before this one may all have been
      // left out.
      bool first = true;
      for (const base::FieldDesc& f : t->fields) {
        JsonTag tag = ParseJsonTag(f.tag);
        if (tag.skip) continue;
        const void* fv = f.Addr(v);
        const TypeDesc* ft = f.type();
        // Tested before the comma and the name are written, so a dropped field leaves no trace.
        if (tag.omitempty && IsZero(ft, fv)) continue;
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, tag.name.empty() ? f.name : tag.name);
        out.push_back(':');
        if (base::Error err = Append(out, ft, fv)) return err;
      }
      out.push_back('}');
      return {};
    }
    case Kind::kPointer: {
      const void* p = t->deref(v);
      if (p == nullptr) {
        out += "null";
        return {};
      }
      return Append(out, t->elem(), p);
    }
  }
  return {};
}

}  // namespace

base::Error AppendJSON(std::string& out, const base::TypeDesc* type, const void* value) {
  return Append(out, type, value);
}

base::Result<std::string> MarshalJSON(const base::TypeDesc* type, const void* value) {
  std::string out;
  // The partly written text is discarded here; only the error is returned.
  if (base::Error err = Append(out, type, value)) return err;
  return out;
}

}  // namespace docs
