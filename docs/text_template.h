// A small text-template renderer: literal text with actions in double braces
// that insert a field of the data record. Two action forms exist and nothing
// else is accepted:
//   {{.Name}}          the field `Name` of the data record in its default
//                      text form (a text as it stands, no escaping)
//   {{fn .Name}}       the registered function `fn` applied to that field
// Blanks, tabs and line feeds may surround the words of an action. Any other
// action (conditions, loops, comments, literals, unknown functions) and an
// unclosed "{{" are parse errors; a field the record lacks is an execution
// error. Errors read "template: <name>:<line>: <what>".
//
// Parse keeps views into the text, which must outlive the template. A parsed
// template is immutable: Execute may run from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace docs {

class TextTemplate {
 public:
  // A template function: turns one value (its description and address) into
  // the text that replaces the action.
  using Func = std::function<std::string(const base::TypeDesc* type, const void* value)>;

  explicit TextTemplate(std::string name) : name_(std::move(name)) {}

  // Makes `fn` callable from actions; call before Parse.
  TextTemplate& AddFunc(std::string name, Func fn);

  // Parses `text`; on failure the template stays empty and the error says
  // where and why.
  base::Error Parse(std::string_view text);

  // Appends the filled template to `out`, reading fields of the record `data`
  // of type `type`. On failure `out` holds the text up to the failing action.
  base::Error Execute(std::string& out, const base::TypeDesc* type, const void* data) const;

  template <class T>
  base::Error Execute(std::string& out, const T& data) const {
    return Execute(out, base::TypeOf<T>(), &data);
  }

  const std::string& name() const { return name_; }

 private:
  struct Piece {
    std::string_view text;   // literal text before the action
    std::string_view field;  // empty for the trailing literal
    Func func;               // empty: print the field itself
    int line = 0;
  };

  base::Error ParseAction(std::string_view action, int line, Piece& piece) const;

  std::string name_;
  std::map<std::string, Func, std::less<>> funcs_;
  std::vector<Piece> pieces_;
  size_t literal_bytes_ = 0;
};

}  // namespace docs
