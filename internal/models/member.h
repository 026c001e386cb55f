// Club members (table club_member_friends).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/record.h"

namespace models {

// One membership row, as GetClubMemberInfo reads it. Numbers are int64_t because ids can use the
// whole unsigned 32-bit range: 4294967295 fits here but not in an int32_t. The defaults matter
// too, since a default-built member is the answer when no row is found; callers tell that case by
// ID 0, not by an error.
struct ClubMember {
  int64_t ID = 0;
  int64_t Clubfriendsid = 0;
  int64_t Gameuserid = 0;
  int64_t Openroom = 0;
  int64_t Autosale = 0;
  // Kept as the database's text, such as "2021-03-04 05:06:07", and not parsed.
  std::string Jointime;
  std::string Createat;
  // A NULL in the column reads as the empty text, so the two cannot be told apart here; the same
  // holds for Opentime.
  std::string Remark;
  int64_t Jointype = 0;
  int64_t Invitergameuserid = 0;
  int64_t Ismanage = 0;  // 1: a manager of the club
  int64_t Invitercount = 0;
  int64_t Originclubid = 0;
  int64_t Managepurview = 0;
  int64_t Memberpurview = 0;
  int64_t Physicalpurview = 0;
  int64_t Getuipurview = 0;
  int64_t Maxphysical = 0;
  int64_t Guizepurview = 0;
  int64_t Createmwgroup = 0;
  // The capital keeps the name clear of the C++ keyword. The column is a reserved word in SQL too
  // and needs backquotes when a statement names it.
  int64_t Union = 0;
  int64_t Unionmanagejoin = 0;
  int64_t Bannedgame = 0;
  std::string Opentime;
  int64_t OldInvitergameuserid = 0;
};
// Ties each field to its column and its JSON key. The two names are equal except for Jointime,
// which is read from join_time but appears in JSON as created_at, one letter away from Createat's
// create_at. A new field needs an entry here as well as a member above.
BASE_RECORD(ClubMember, BASE_FIELD(ID, R"(sql:"id" json:"id")"),
            BASE_FIELD(Clubfriendsid, R"(sql:"club_friends_id" json:"club_friends_id")"),
            BASE_FIELD(Gameuserid, R"(sql:"game_user_id" json:"game_user_id")"),
            BASE_FIELD(Openroom, R"(sql:"open_room" json:"open_room")"),
            BASE_FIELD(Autosale, R"(sql:"auto_sale" json:"auto_sale")"),
            BASE_FIELD(Jointime, R"(sql:"join_time" json:"created_at")"),
            BASE_FIELD(Createat, R"(sql:"create_at" json:"create_at")"),
            BASE_FIELD(Remark, R"(sql:"remark" json:"remark")"),
            BASE_FIELD(Jointype, R"(sql:"join_type" json:"join_type")"),
            BASE_FIELD(Invitergameuserid, R"(sql:"inviter_game_user_id" json:"inviter_game_user_id")"),
            BASE_FIELD(Ismanage, R"(sql:"is_manage" json:"is_manage")"),
            BASE_FIELD(Invitercount, R"(sql:"inviter_count" json:"inviter_count")"),
            BASE_FIELD(Originclubid, R"(sql:"origin_club_id" json:"origin_club_id")"),
            BASE_FIELD(Managepurview, R"(sql:"manage_purview" json:"manage_purview")"),
            BASE_FIELD(Memberpurview, R"(sql:"member_purview" json:"member_purview")"),
            BASE_FIELD(Physicalpurview, R"(sql:"physical_purview" json:"physical_purview")"),
            BASE_FIELD(Getuipurview, R"(sql:"getui_purview" json:"getui_purview")"),
            BASE_FIELD(Maxphysical, R"(sql:"max_physical" json:"max_physical")"),
            BASE_FIELD(Guizepurview, R"(sql:"guize_purview" json:"guize_purview")"),
            BASE_FIELD(Createmwgroup, R"(sql:"create_mw_group" json:"create_mw_group")"),
            BASE_FIELD(Union, R"(sql:"union" json:"union")"),
            BASE_FIELD(Unionmanagejoin, R"(sql:"union_manage_join" json:"union_manage_join")"),
            BASE_FIELD(Bannedgame, R"(sql:"banned_game" json:"banned_game")"),
            BASE_FIELD(Opentime, R"(sql:"open_time" json:"open_time")"),
            BASE_FIELD(OldInvitergameuserid, R"(sql:"old_inviter_game_user_id" json:"old_inviter_game_user_id")"))

// The member row of (club, game user), the first when there are several;
// every field zero or empty when there is none, and also, with the error
// (logged), when reading failed.
base::Result<ClubMember> GetClubMemberInfo(uint32_t clubid, uint32_t gameuserid);

}  // namespace models
