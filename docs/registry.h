// The process-wide registry of API description documents. It holds exactly
// one document for the life of the process: the first registration wins and
// any further registration is refused by ending the process, because two
// packages claiming the one documentation slot is a build fault, not a state
// to run in. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace docs {

// A document a reader of the registry can fetch as text.
class ApiDoc {
 public:
  virtual ~ApiDoc() = default;
  // The finished document text.
  virtual std::string ReadDoc() const = 0;
};

// Registers `doc` (not owned; it must live until the process ends) under
// `name`. A second registration, or a null `doc`, writes one line with the
// platform's standard logger and aborts the process.
void RegisterDoc(std::string_view name, const ApiDoc* doc);

// The document registered under `name`, or null when there is none.
const ApiDoc* LookupDoc(std::string_view name);

}  // namespace docs
