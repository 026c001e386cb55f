/*
 * Stores, looks up and reads room-card pre-authorisations through the shared ClubDB handle.
 * CreateAuthor and HasAuthor both turn event members into statement values with Member and Number,
 * so the look-up compares the converted values the insert would send, not the raw texts.
 * ConfirmUseCard and RefundCard run one update with different types, and GetOnePreauth flattens a
 * row into texts.
 */
#include "internal/models/author.h"

#include "internal/models/internal/club_db.h"
#include "internal/models/statements.h"
#include "lib/logs/logs.h"
#include "lib/utils/convert.h"

namespace models {

namespace {

using statements::kFindAuthor;
using statements::kInsertAuthor;
using statements::kSelectPreauth;
using statements::kUpdateType;

// The reference points into data or at the static empty text, so it must not outlive data or a
// change to that member.
const std::string& Member(const EventRecord& data, const std::string& key) {
  static const std::string kEmpty;
  auto it = data.find(key);
  return it == data.end() ? kEmpty : it->second;
}

// A malformed number counts as 0, not as its leading digits: "3x" gives 0.
int64_t Number(const EventRecord& data, const std::string& key) { return utils::Atoi(Member(data, key)); }

// The update does not look at the present type, so a confirmed row can still be refunded (0, then
// 1, then -1). An unknown uuid changes 0 rows and is no error.
base::Result<int64_t> SetType(const std::string& uuid, int64_t type) {
  return internal::ClubDB().Update(kUpdateType, type, uuid);
}

}  // namespace

base::Result<int64_t> CreateAuthor(const EventRecord& data) {
  // The 19 values bind by position and must keep the column order of kInsertAuthor.
  auto r = internal::ClubDB().Insert(
      kInsertAuthor, Number(data, "customer"), Member(data, "uuid"), Number(data, "switch"), Number(data, "game_id"),
      Number(data, "room_id"), Member(data, "region"), Number(data, "count"), Number(data, "app"),
      Number(data, "channel"), Member(data, "rounds"), Number(data, "persons"), Number(data, "club_friends_id"),
      Member(data, "roomcode"), Number(data, "tag"), Number(data, "layer"), Number(data, "color"),
      Number(data, "room_index"), Member(data, "game_name"), Member(data, "time"));
  if (r.err) {
    logs::Errorf("CreateAuthor: %s err: %v", kInsertAuthor, r.err);
    return {0, r.err};
  }
  return r.value;
}

base::Result<bool> HasAuthor(const EventRecord& data) {
  // The same 19 values as the insert, but with uuid first; a column added to one list belongs in
  // the other too.
  return internal::RowExists(
      "HasAuthor", kFindAuthor, Member(data, "uuid"), Number(data, "customer"), Number(data, "switch"),
      Number(data, "game_id"), Number(data, "room_id"), Member(data, "region"), Number(data, "count"),
      Number(data, "app"), Number(data, "channel"), Member(data, "rounds"), Number(data, "persons"),
      Number(data, "club_friends_id"), Member(data, "roomcode"), Number(data, "tag"), Number(data, "layer"),
      Number(data, "color"), Number(data, "room_index"), Member(data, "game_name"), Member(data, "time"));
}

// Both log the same line; each logs it itself so that the line names it.
base::Result<int64_t> ConfirmUseCard(const std::string& uuid) {
  auto r = SetType(uuid, 1);
  if (r.err) {
    logs::Errorf("UpdateManage sql: %s err:%v", kUpdateType, r.err);
    return {0, r.err};
  }
  return r.value;
}

base::Result<int64_t> RefundCard(const std::string& uuid) {
  auto r = SetType(uuid, -1);
  if (r.err) {
    logs::Errorf("UpdateManage sql: %s err:%v", kUpdateType, r.err);
    return {0, r.err};
  }
  return r.value;
}

base::Result<std::unordered_map<std::string, std::string>> GetOnePreauth(const std::string& uuid) {
  std::string time, region, rounds;
  int64_t count = 0, channel = 0, app = 0, game_id = 0, type = 0, club_friends_id = 0, id = 0, persons = 0, switch_ = 0;
  // Scan fills the variables in the column order of kSelectPreauth, so the two change together.
  base::Error err = internal::ClubDB()
                        .QueryRow(kSelectPreauth, uuid)
                        .Scan(&time, &count, &region, &channel, &app, &game_id, &type, &club_friends_id, &id, &rounds,
                              &persons, &switch_);
  if (err && !err.Is(sql::ErrNoRows)) {
    logs::Errorf("GetOnePreauth sql: %s err:%v", kSelectPreauth, err);
    return {std::unordered_map<std::string, std::string>{}, err};
  }
  auto dec = [](int64_t v) { return std::to_string(v); };
  // The prefix exists only in the record; the query uses the bare uuid. One column fills both
  // endtime and time, while promoter and user_id are constants.
  return std::unordered_map<std::string, std::string>{
      {"uuid", "Orbly" + uuid},
      {"endtime", time},
      {"time", time},
      {"count", dec(count)},
      {"region", region},
      {"channel", dec(channel)},
      {"app", dec(app)},
      {"game_id", dec(game_id)},
      {"type", dec(type)},
      {"club_friends_id", dec(club_friends_id)},
      {"id", dec(id)},
      {"rounds", rounds},
      {"persons", dec(persons)},
      {"promoter", "0"},
      {"user_id", "0"},
      {"switch", dec(switch_)},
  };
}

}  // namespace models
