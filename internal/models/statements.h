// The statement texts of the room-card and club records, byte for byte as
// the record operations run them and log them. Shared with the benchmarks,
// whose raw loops must run exactly what the service runs.
#pragma once

#include <string_view>

namespace models::statements {

inline constexpr std::string_view kInsertAuthor =
    "INSERT INTO pre_authorization_info\n"
    "\t(customer,uuid,switch,game_id,room_id,region,count,app,channel,rounds,persons,club_friends_id,roomcode,tag,"
    "layer,color,room_index,game_name,time)\n"
    "\t VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kUpdateType = "UPDATE `pre_authorization_info` SET `type` = ? WHERE `uuid` = ? ";
inline constexpr std::string_view kSelectPreauth =
    "SELECT time, count, region, channel, app, game_id, type,club_friends_id,id,rounds,persons,switch FROM "
    "pre_authorization_info WHERE uuid = ?";
inline constexpr std::string_view kInsertReason =
    "INSERT INTO game_dissolve_reason (room_number,playerid,reason,uuid,club_friend_id,offline_userid,offline_time,"
    "first_dissolution) VALUES (?,?,?,?,?,?,?,?)";
// Whether an event was stored already (a redelivered or retried event):
// the row of its uuid with all the values its insert would write.
inline constexpr std::string_view kFindAuthor =
    "SELECT id FROM pre_authorization_info WHERE uuid = ? AND customer = ? AND switch = ? AND game_id = ? AND "
    "room_id = ? AND region = ? AND count = ? AND app = ? AND channel = ? AND rounds = ? AND persons = ? AND "
    "club_friends_id = ? AND roomcode = ? AND tag = ? AND layer = ? AND color = ? AND room_index = ? AND "
    "game_name = ? AND time = ? LIMIT 1";
inline constexpr std::string_view kFindReason =
    "SELECT id FROM game_dissolve_reason WHERE uuid = ? AND room_number = ? AND playerid = ? AND reason = ? AND "
    "club_friend_id = ? AND offline_userid = ? AND offline_time = ? AND first_dissolution = ? LIMIT 1";
inline constexpr std::string_view kSelectManager =
    "select `manage_game_user_id`, `union`, `name` from club_friends where `id` = ? ";
inline constexpr std::string_view kSelectMember =
    "SELECT * FROM club_member_friends where `club_friends_id` = ? and `game_user_id` = ? ";

}  // namespace models::statements
