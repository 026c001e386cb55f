// JSON encoding of any value that has a run-time description (base::TypeOf):
// booleans, integers, floats, texts, lists, maps, records and optional or
// shared references. Records become objects whose member names come from the
// `json` tag (`json:"name,omitempty"`, `json:"-"` leaves the field out) or
// else the field name; map members are written in ascending key order; an
// absent reference is null. Texts are escaped so the result is always valid
// JSON (malformed UTF-8 becomes U+FFFD). Thread-safe; no state.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace docs {

// Appends the encoding of `value` (of type `type`) to `out`. Fails, leaving
// `out` partly written, on a NaN or infinite float or a map whose keys are
// neither texts nor integers.
base::Error AppendJSON(std::string& out, const base::TypeDesc* type, const void* value);

// The encoding of `value`, or the error of AppendJSON.
base::Result<std::string> MarshalJSON(const base::TypeDesc* type, const void* value);

template <class T>
base::Result<std::string> MarshalJSON(const T& value) {
  return MarshalJSON(base::TypeOf<T>(), &value);
}

}  // namespace docs
