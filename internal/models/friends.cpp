/*
 * Looks up one club by id through the shared handle and returns three of its columns as a tuple.
 */
#include "internal/models/friends.h"

#include "internal/models/internal/club_db.h"
#include "internal/models/statements.h"
#include "lib/logs/logs.h"

namespace models {

using statements::kSelectManager;

base::Result<std::tuple<int64_t, int64_t, std::string>> GetManageID(uint32_t clubid) {
  int64_t manage = 0;
  int64_t union_kind = 0;
  std::string name;
  base::Error err = internal::ClubDB().QueryRow(kSelectManager, clubid).Scan(&manage, &union_kind, &name);
  // Built before the error check because both paths return it; with no row it holds the initial
  // zeros and empty text.
  std::tuple<int64_t, int64_t, std::string> read{manage, union_kind, std::move(name)};
  if (err && !err.Is(sql::ErrNoRows)) {
    logs::Errorf("GetManageID querySQL %s err:%v clubid:%d", kSelectManager, err, clubid);
    return {std::move(read), err};
  }
  return read;
}

}  // namespace models
