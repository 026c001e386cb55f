/*
 * Reads the rows of one club and game user into a vector and hands back the first, or a default
 * member.
 */
#include "internal/models/member.h"

#include <vector>

#include "internal/models/internal/club_db.h"
#include "internal/models/statements.h"
#include "lib/logs/logs.h"

namespace models {

using statements::kSelectMember;

base::Result<ClubMember> GetClubMemberInfo(uint32_t clubid, uint32_t gameuserid) {
  std::vector<ClubMember> members;
  if (base::Error err = internal::ClubDB().Query2(kSelectMember, &members, clubid, gameuserid)) {
    logs::Errorf("GetClubMemberInfo querySQL %s err:%v clubid:%d", kSelectMember, err, clubid);
    return {members.empty() ? ClubMember{} : members.front(), err};
  }
  // The statement has no ORDER BY, so among several rows the database decides which is first.
  return members.empty() ? ClubMember{} : members.front();
}

}  // namespace models
