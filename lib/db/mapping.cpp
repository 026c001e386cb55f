// Row readers: rows of texts (Select, SelectOne, OneRow) and rows of
// records (Query2; the field-filling rules are in db.h).
#include "lib/db/db.h"

#include <cstring>

namespace db {

const base::Error ErrNotPointer = base::Error::New("is not pointer");
const base::Error ErrNotSlicePointer = base::Error::New("is not slice pointer");
const base::Error ErrNotStructSlicePointer = base::Error::New("is not struct slice pointer");

int64_t Atoi(std::string_view text) { return Atoi(text, 0); }
int64_t Atoi64(std::string_view text) { return Atoi(text, 0); }

std::string OneRow::Get(const std::string& column) const {
  auto it = find(column);
  return it == end() ? std::string() : it->second;
}

int64_t OneRow::GetInt(const std::string& column) const {
  auto it = find(column);
  return it == end() ? 0 : Atoi(it->second);
}

int64_t OneRow::GetInt64(const std::string& column) const {
  auto it = find(column);
  return it == end() ? 0 : Atoi64(it->second);
}

namespace {

// The value's bytes, or its default text form when it arrived typed.
std::string TextOf(const sql::Value& v) { return v.Text(); }

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

void FillField(const base::FieldDesc& f, void* record, const sql::Value& v) {
  void* p = f.Addr(record);
  const base::TypeDesc* t = f.type();
  using base::Kind;
  switch (t->kind) {
    case Kind::kBool:
      // Only the text "false" is false; a typed value's text never is.
      *static_cast<bool*>(p) = !v.null() && !(v.kind() == sql::Value::Kind::kBytes && v.bytes() == "false");
      return;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      // A typed integer is taken as it is: its text would parse back to it.
      int64_t x = 0;
      if (v.kind() == sql::Value::Kind::kInt64) x = v.int64();
      else if (v.null() || !base::ParseInt(TextOf(v), &x)) x = 0;
      base::StoreInteger(t->kind, p, static_cast<uint64_t>(x));
      return;
    }
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      // A typed negative integer reads as a signed text, which is no
      // unsigned decimal: 0.
      uint64_t x = 0;
      if (v.kind() == sql::Value::Kind::kInt64) x = v.int64() >= 0 ? static_cast<uint64_t>(v.int64()) : 0;
      else if (v.null() || !base::ParseInt(TextOf(v), &x, base::IntOptions{.sign = false})) x = 0;
      base::StoreInteger(t->kind, p, x);
      return;
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d = 0;
      switch (v.kind()) {
        case sql::Value::Kind::kNull: break;
        case sql::Value::Kind::kFloat32:
        case sql::Value::Kind::kFloat64: d = v.float64(); break;
        case sql::Value::Kind::kInt64: d = static_cast<double>(v.int64()); break;
        case sql::Value::Kind::kBytes:
          if (!sql::ParseFloat(v.bytes(), &d)) d = 0;
          break;
      }
      if (t->kind == Kind::kFloat32) Store(p, static_cast<float>(d));
      else Store(p, d);
      return;
    }
    case Kind::kString:
      if (v.null()) static_cast<std::string*>(p)->clear();
      else if (v.kind() == sql::Value::Kind::kBytes) static_cast<std::string*>(p)->assign(v.bytes());
      else *static_cast<std::string*>(p) = v.Text();
      return;
    case Kind::kList:
      if (t->elem()->kind == Kind::kUint8 && !v.null()) {
        // A byte string.
        std::string bytes = TextOf(v);
        t->clear(p);
        for (char c : bytes) *static_cast<uint8_t*>(t->append(p)) = static_cast<uint8_t>(c);
      }
      return;
    default: return;
  }
}

}  // namespace

base::Result<Results> Database::SelectP(std::string_view query, sql::Params params) const {
  auto rows = QueryP(query, params);
  if (rows.err) return rows.err;
  sql::Rows& r = rows.value;
  auto columns = r.Columns();
  if (columns.err) {
    (void)r.Close();
    return columns.err;
  }
  Results out;
  while (r.Next()) {
    OneRow row;
    std::span<const sql::Value> values = r.Values();
    for (size_t i = 0; i < values.size(); ++i) row.insert_or_assign(columns.value[i], values[i].Text());
    out.push_back(std::move(row));
  }
  // A failure that ended the rows early is reported: the list would
  // otherwise pass for the whole result.
  if (base::Error err = r.Err()) {
    (void)r.Close();
    return err;
  }
  if (base::Error err = r.Close()) return err;
  return out;
}

base::Result<OneRow> Database::SelectOneP(std::string_view query, sql::Params params) const {
  auto all = SelectP(query, params);
  if (all.err) return all.err;
  if (all.value.empty()) return OneRow();
  return std::move(all.value.front());
}

base::Error Database::Query2P(std::string_view query, const base::TypeDesc* list_type, void* fresh,
                              sql::Params params) const {
  const base::TypeDesc* elem = list_type->elem();
  auto rows = QueryP(query, params);
  if (rows.err) return rows.err;
  sql::Rows& r = rows.value;
  auto columns = r.Columns();
  if (columns.err) {
    (void)r.Close();
    return columns.err;
  }
  // The field each column fills, by `sql` key; a later field with the same
  // key wins. A record has a handful of fields, so a scan beats a map.
  std::vector<const base::FieldDesc*> targets(columns.value.size(), nullptr);
  for (const base::FieldDesc& f : elem->fields) {
    std::string_view key = f.Tag("sql");
    if (key.empty()) continue;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (columns.value[i] == key) targets[i] = &f;
    }
  }
  while (r.Next()) {
    void* record = list_type->append(fresh);
    elem->zero(record);
    std::span<const sql::Value> values = r.Values();
    for (size_t i = 0; i < values.size(); ++i) {
      if (targets[i] != nullptr) FillField(*targets[i], record, values[i]);
    }
  }
  if (base::Error err = r.Err()) {
    (void)r.Close();
    return err;
  }
  return r.Close();
}

}  // namespace db
