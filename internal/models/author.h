// Room-card pre-authorisations (table pre_authorization_info).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/error.h"

namespace models {

// A family-game event: member name -> text.
using EventRecord = std::unordered_map<std::string, std::string>;

// Inserts the pre-authorisation of a new room from the event (numbers read
// with utils::Atoi, texts as they stand, a missing member as the empty
// text). The new row's id; 0 and the error on failure.
base::Result<int64_t> CreateAuthor(const EventRecord& data);

// Whether the row CreateAuthor would insert for `data` is there already
// (same uuid, same values); the error of the look-up, logged, otherwise.
base::Result<bool> HasAuthor(const EventRecord& data);

// Marks the room's cards used (type 1) / refunded (type -1). The number of
// rows changed; 0 and the error (logged) on failure.
base::Result<int64_t> ConfirmUseCard(const std::string& uuid);
base::Result<int64_t> RefundCard(const std::string& uuid);

// The pre-authorisation as the flat 16-key record shipped to the log
// service, built from zero values when no row has the uuid; an empty record
// and the error (logged) when reading failed, a NULL in a read column included.
base::Result<std::unordered_map<std::string, std::string>> GetOnePreauth(const std::string& uuid);

}  // namespace models
