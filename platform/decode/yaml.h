// YAML reader (yaml-cpp) into a document value. Plain scalars are typed by
// the YAML 1.2 core schema (null: "", ~, null; switches: true/false in
// three spellings; integers: decimal, 0x, 0o; floats incl. .inf/.nan); quoted
// scalars and "!" / "!!str" tags are texts; !!int, !!float, !!bool and
// !!null tags force the type. Only the first document of a stream is read.
// A syntax error, a duplicate mapping key, a bad tagged scalar, anchors
// nested deeper than kMaxDepth: an error value, never an exception.
#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/decode/value.h"

namespace decode {

base::Result<Value> ParseYAML(std::string_view text);

}  // namespace decode
