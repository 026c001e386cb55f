// Clubs (table club_friends).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/base/error.h"

namespace models {

// The club's (manage_game_user_id, union, name): zeros and the empty text
// when no club has the id; after another failure whatever was read before
// it failed, with the error (logged).
base::Result<std::tuple<int64_t, int64_t, std::string>> GetManageID(uint32_t clubid);

}  // namespace models
