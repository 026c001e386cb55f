#include "internal/models/dissolvereason.h"

#include "internal/models/internal/club_db.h"
#include "internal/models/statements.h"
#include "lib/logs/logs.h"

namespace models {

using statements::kInsertReason;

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
