// Decoding of one family-game event: a JSON object whose member values are
// all texts. The decoder is strict about the document and lenient about
// nothing else:
//   - the whole input is one JSON document, optionally followed by blanks
//     (space, tab, line feed, carriage return) and nothing else;
//   - the document is an object whose values are strings or null (null
//     reads as the empty text), or the literal null (an empty record);
//   - a member name given twice keeps the later value;
//   - strings are UTF-8; escapes are decoded, a \u pair of surrogates to its
//     one character and a lone surrogate to U+FFFD.
// Thread-safe; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"

namespace kafkagame {

// The event record: every member of one decoded event.
using Event = std::unordered_map<std::string, std::string>;

// Fills `out` (assumed empty) from `data`. On an error `out` may hold some
// members already and is to be discarded.
base::Error DecodeEvent(std::string_view data, Event* out);

// The member `name` of the event in `data` as DecodeEvent would read it (the
// whole document checked, a later duplicate winning) without building the
// record; nothing when the document does not decode or has no such member.
std::optional<std::string> DecodeMember(std::string_view data, std::string_view name);

}  // namespace kafkagame
