/*
 * Turns template text into a list of pieces, each a stretch of literal text followed by at most
 * one field action, and renders by walking that list. Functions are looked up during parsing and
 * copied into the pieces, so one added later does not reach a parsed template. Field names are
 * checked against the record's type only while rendering. Parsing works on local variables and
 * stores them at the very end, which keeps a failed parse from leaving half a template behind.
 */
#include "docs/text_template.h"

#include <algorithm>

#include "platform/base/format.h"

namespace docs {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(std::string_view s) {
  return !s.empty() && IsIdentStart(s[0]) && std::all_of(s.begin() + 1, s.end(), IsIdentChar);
}

// The words of an action, split at blanks.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    // Trailing blanks leave i equal to start, and without this test they would add an empty word:
    // " fn .Name " gives just "fn" and ".Name".
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

int LinesIn(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TextTemplate& TextTemplate::AddFunc(std::string name, Func fn) {
  funcs_[std::move(name)] = std::move(fn);
  return *this;
}

base::Error TextTemplate::ParseAction(std::string_view action, int line, Piece& piece) const {
  auto fail = [&](const std::string& what) { return base::Errorf("template: %s:%d: %s", name_, line, what); };
  std::vector<std::string_view> words = Words(action);
  if (words.empty()) return fail("missing value for command");
  if (words.size() > 2) return fail(base::Sprintf("unexpected %q in action", words[2]));

  std::string_view field = words.back();
  // The field is the last word in both forms. A path such as ".A.B" fails here, because the part
  // after the first dot, "A.B", is not an identifier.
  if (field.size() < 2 || field[0] != '.' || !IsIdentifier(field.substr(1))) {
    if (words.size() == 1 && IsIdentifier(field)) {
      if (funcs_.find(field) != funcs_.end()) {
        return fail(base::Sprintf("wrong number of args for %s: want 1 got 0", field));
      }
      return fail(base::Sprintf("function %q not defined", field));
    }
    return fail(base::Sprintf("unexpected %q in action", field));
  }
  piece.field = field.substr(1);
  piece.line = line;
  if (words.size() == 2) {
    auto it = funcs_.find(words[0]);
    if (it == funcs_.end()) {
      if (!IsIdentifier(words[0])) return fail(base::Sprintf("unexpected %q in action", words[0]));
      return fail(base::Sprintf("function %q not defined", words[0]));
    }
    piece.func = it->second;
  }
  return {};
}

base::Error TextTemplate::Parse(std::string_view text) {
  pieces_.clear();
  literal_bytes_ = 0;
  std::vector<Piece> pieces;
  size_t literal_bytes = 0;
  int line = 1;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      // The last piece is added even when no text is left, so "a{{.X}}" gives two pieces: "a" with
      // field X, then an empty one without a field.
      pieces.push_back(Piece{text.substr(pos), {}, {}, line});
      literal_bytes += text.size() - pos;
      break;
    }
    line += LinesIn(text.substr(pos, open - pos));
    size_t body = open + kOpen.size();
    size_t close = text.find(kClose, body);
    if (close == std::string_view::npos) return base::Errorf("template: %s:%d: unclosed action", name_, line);
    Piece piece{text.substr(pos, open - pos), {}, {}, line};
    std::string_view action = text.substr(body, close - body);
    if (base::Error err = ParseAction(action, line, piece)) return err;
    pieces.push_back(std::move(piece));
    literal_bytes += open - pos;
    // Line feeds inside the action are added only after it is parsed, so its errors name the line
    // where it opens.
    line += LinesIn(action);
    pos = close + kClose.size();
  }
  pieces_ = std::move(pieces);
  literal_bytes_ = literal_bytes;
  return {};
}

base::Error TextTemplate::Execute(std::string& out, const base::TypeDesc* type, const void* data) const {
  // Only a size hint: 64 bytes are allowed per piece for inserted values, and longer ones still
  // fit by growing the string.
  out.reserve(out.size() + literal_bytes_ + 64 * pieces_.size());
  for (const Piece& p : pieces_) {
    out.append(p.text);
    if (p.field.empty()) continue;
    const base::FieldDesc* field = nullptr;
    if (type->kind == base::Kind::kRecord) {
      for (const base::FieldDesc& f : type->fields) {
        if (f.name == p.field) {
          field = &f;
          break;
        }
      }
    }
    // A type that is not a record also ends up here, since its fields were not searched.
    if (field == nullptr) {
      return base::Errorf("template: %s:%d: executing %q at <.%s>: can't evaluate field %s in type %s", name_, p.line,
                          name_, p.field, p.field, type->name.empty() ? "value" : type->name);
    }
    const base::TypeDesc* ft = field->type();
    const void* fv = field->Addr(data);
    if (p.func) {
      out += p.func(ft, fv);
    } else if (ft->kind == base::Kind::kString) {
      out += *static_cast<const std::string*>(fv);
    } else {
      base::fmt_detail::WriteDesc(out, ft, fv, base::FmtSpec{}, 0);
    }
  }
  return {};
}

}  // namespace docs
