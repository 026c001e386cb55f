// Why and by whom a room was dissolved (table game_dissolve_reason).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace models {

struct GameDissolveReason {
  int64_t ID = 0;
  std::string RoomNumber;
  int64_t PlayerID = 0;
  int8_t Reason = 0;
  std::string UUID;
  int64_t ClubFriendID = 0;
  int64_t OfflineUserID = 0;
  int64_t OfflineTime = 0;
  int64_t FirstDissolution = 0;

  // Inserts the row (ID is not sent, and not changed). The new row's id;
  // 0 and the error on failure.
  base::Result<int64_t> InsterDissolveReason() const;
  // Whether the row InsterDissolveReason would insert is there already
  // (same uuid, same values); the error of the look-up, logged, otherwise.
  base::Result<bool> IsStored() const;
};
BASE_RECORD(GameDissolveReason, BASE_FIELD(ID, R"(sql:"id" json:"id")"),
            BASE_FIELD(RoomNumber, R"(sql:"room_number" json:"room_number")"),
            BASE_FIELD(PlayerID, R"(sql:"playerid" json:"playerid")"),
            BASE_FIELD(Reason, R"(sql:"reason" json:"reason")"), BASE_FIELD(UUID, R"(sql:"uuid" json:"uuid")"),
            BASE_FIELD(ClubFriendID, R"(sql:"club_friend_id" json:"club_friend_id")"),
            BASE_FIELD(OfflineUserID, R"(sql:"offline_userid" json:"offline_userid")"),
            BASE_FIELD(OfflineTime, R"(sql:"offline_time" json:"offline_time")"),
            BASE_FIELD(FirstDissolution, R"(sql:"first_dissolution" json:"first_dissolution")"))

}  // namespace models
