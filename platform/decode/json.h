// JSON reader (nlohmann-json, through its event interface) into a document
// value. Numbers become floating-point values, as the configuration decoding
// expects; a duplicate object member keeps the last value. A syntax error,
// nesting deeper than kMaxDepth or (unless allowed) text after the value:
// an error value, never an exception.
#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/decode/value.h"

namespace decode {

struct JSONOptions {
  // Read one JSON value and ignore what follows it.
  bool allow_trailing = false;
  // Keep integers as integers instead of floating-point values.
  bool keep_integers = false;
};

base::Result<Value> ParseJSON(std::string_view text, JSONOptions options = {});

}  // namespace decode
