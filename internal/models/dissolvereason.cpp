/*
 * Writes a dissolve record and looks the same record up again, both through the shared ClubDB
 * handle with values bound by position.
 */
#include "internal/models/dissolvereason.h"

#include "internal/models/internal/club_db.h"
#include "internal/models/statements.h"
#include "lib/logs/logs.h"

namespace models {

using statements::kFindReason;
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

base::Result<bool> GameDissolveReason::IsStored() const {
  // UUID comes first here but fourth in the insert. A field missing from this list would let rows
  // that differ only in it count as stored.
  return internal::RowExists("IsStored", kFindReason, UUID, RoomNumber, PlayerID, Reason, ClubFriendID, OfflineUserID,
                             OfflineTime, FirstDissolution);
}

}  // namespace models
