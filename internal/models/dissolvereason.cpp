#include "internal/models/dissolvereason.h"

#include "internal/models/internal/club_db.h"
#include "lib/logs/logs.h"

namespace models {

namespace {
constexpr std::string_view kInsertReason =
    "INSERT INTO game_dissolve_reason (room_number,playerid,reason,uuid,club_friend_id,offline_userid,offline_time,"
    "first_dissolution) VALUES (?,?,?,?,?,?,?,?)";
}  // namespace

base::Result<int64_t> GameDissolveReason::InsterDissolveReason() const {
  auto r = internal::ClubDB().Insert(kInsertReason, RoomNumber, PlayerID, Reason, UUID, ClubFriendID, OfflineUserID,
                                     OfflineTime, FirstDissolution);
  if (r.err) {
    logs::Errorf("InsterDissolveReason: %s err: %v", kInsertReason, r.err);
    return {0, r.err};
  }
  return r.value;
}

}  // namespace models
