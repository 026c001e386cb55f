// Decoding of one family-game event: one UTF-8 JSON document, optionally
// followed by blanks, that is an object of string or null values (null reads
// as the empty text) or the literal null (an empty record). A name given
// twice keeps the later value; escapes are decoded, a surrogate pair to its
// character and a lone surrogate to U+FFFD. Thread-safe; no state.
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
