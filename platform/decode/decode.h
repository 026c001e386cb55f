// The record decoder: fills a described value (base::TypeOf) from a document
// value, matching record fields to map keys by a tag name. Rules:
//  - a field is filled from the key named by its tag of the tag name
//    (`yaml:"run_mode"`), else from the key equal to its field name; a key
//    that matches exactly wins over one that matches without regard to
//    letter case; a tag value "-" leaves the field out;
//  - keys that match no field are ignored; a field whose key is absent, or
//    holds null, keeps its value;
//  - a map fills a record (a section behind a shared_ptr/optional is made
//    when absent); a list fills a list; a map fills a map, its keys decoded
//    to the map's key type by the same rules; a list or map field takes the
//    document's entries only (it is emptied first);
//  - no text becomes a number or a switch: an integer field takes an
//    integer, or a floating-point number whose fraction is dropped, that
//    fits its range; a floating-point field takes any number; a switch only
//    a switch; a text field only a text;
//  - every field error is gathered into one error
//    ("2 error(s) decoding:\n\n* 'log.level' expected type 'int64', ..."),
//    and the fields that decoded are filled all the same.
// Stateless and thread-safe; the target is written without locking.
#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/base/record.h"
#include "platform/decode/value.h"

namespace decode {

// Fills `*out` (of type `type`) from `in`. A null `type` or `out` is an
// error and nothing is written.
base::Error Decode(const Value& in, const base::TypeDesc* type, void* out, std::string_view tag_name);

template <class T>
base::Error Decode(const Value& in, T* out, std::string_view tag_name) {
  return Decode(in, base::TypeOf<T>(), out, tag_name);
}

// The error Decode would return for a fresh value of `type`, without
// writing anything.
base::Error Check(const Value& in, const base::TypeDesc* type, std::string_view tag_name);

}  // namespace decode
