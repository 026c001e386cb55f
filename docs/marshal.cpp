#include "docs/marshal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace docs {
namespace {

using base::Kind;
using base::TypeDesc;

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) AppendEscapedByte(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same number: plain decimals for
// magnitudes from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
template <class F>
base::Error AppendFloat(std::string& out, F v) {
  if (std::isnan(v) || std::isinf(v)) {
    return base::Error::New(std::isnan(v) ? "json: unsupported value: NaN" : "json: unsupported value: Inf");
  }
  char buf[64];
  F a = std::fabs(v);
  bool exponent = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  auto r = exponent ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  size_t e = text.find('e');
  if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
    // "1e-07" -> "1e-7"
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
  } else {
    out.append(text);
  }
  return {};
}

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
    case Kind::kPointer: return t->deref(v) == nullptr;
    case Kind::kRecord: return false;  // records are never left out
  }
  return false;
}

// The member name of a map key, or an error for keys that have none.
base::Error KeyText(const TypeDesc* t, const void* k, std::string& text) {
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
    default: return base::Error::New("json: unsupported map key type");
  }
}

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
  while ((at = tag.find(kKey, at)) != std::string_view::npos) {
    if (at == 0 || tag[at - 1] == ' ') break;
    at += kKey.size();
  }
  if (at == std::string_view::npos) return out;
  std::string_view value = tag.substr(at + kKey.size());
  value = value.substr(0, value.find('"'));
  if (value == "-") {
    out.skip = true;
    return out;
  }
  size_t comma = value.find(',');
  out.name = value.substr(0, comma);
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    if (value.substr(0, comma) == "omitempty") out.omitempty = true;
  }
  return out;
}

struct MapMember {
  std::string key;
  const void* value;
};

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
      struct Ctx {
        const TypeDesc* kt;
        std::vector<MapMember> members;
        base::Error err;
      } ctx{kt, {}, {}};
      ctx.members.reserve(t->size(v));
      t->for_each(v, &ctx, [](void* c, const void* k, const void* val) {
        auto& x = *static_cast<Ctx*>(c);
        if (x.err) return;
        MapMember m{{}, val};
        x.err = KeyText(x.kt, k, m.key);
        x.members.push_back(std::move(m));
      });
      if (ctx.err) return ctx.err;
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
      bool first = true;
      for (const base::FieldDesc& f : t->fields) {
        JsonTag tag = ParseJsonTag(f.tag);
        if (tag.skip) continue;
        const void* fv = f.Addr(v);
        const TypeDesc* ft = f.type();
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
  if (base::Error err = Append(out, type, value)) return err;
  return out;
}

}  // namespace docs
