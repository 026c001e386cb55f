#include "internal/handler/kafkagame/handlers.h"

#include <memory>
#include <mutex>

#include "internal/handler/kafkagame/attempt.h"
#include "lib/logs/logs.h"
#include "lib/utils/convert.h"
#include "platform/base/format.h"
#include "platform/base/utf8.h"
#include "types/constant/constant.h"

namespace kafkagame {

std::string JSONString(std::string_view text) {
  std::string out;
  // The two extra bytes are for the quotes; escapes can still grow the string beyond this.
  out.reserve(text.size() + 2);
  base::AppendJSONString(out, text, base::JSONEscapes{.html = true, .line_separators = true});
  return out;
}

std::string DissolveNotice(std::string_view kind_name, std::string_view club_name, int64_t player_id,
                           std::string_view room_number, uint32_t manager_id) {
  std::string content =
      base::Sprintf("%s[%s]管理员(%d),解散了房间（%s）", kind_name, club_name, player_id, room_number);
  std::string out = "{\"content\":";
  out += JSONString(content);
  out += ",\"ids\":[";
  out += std::to_string(manager_id);
  out += "],\"title\":";
  out += JSONString("管理员解散房间");
  out += "}";
  return out;
}

// A failure worth trying again (connection lost, deadlock, lock-wait
// time-out) ends the handler with (false, err) before any later effect; the
// per-event function then hands the event over again.
std::pair<bool, base::Error> Confirm::HandleMessage(Event& data) {
  auto it = data.find("uuid");
  if (it == data.end()) {
    logs::Errorf("family_game Confirm data:%v uuid is null", data);
    return {true, {}};
  }
  const std::string uuid = it->second;
  // The entry shipped below carries the type; it is not sent before the
  // row says the cards are used.
  if (auto used = edges_.db->ConfirmUseCard(uuid); used.err.retryable()) return {false, used.err};
  if (edges_.settings->BrandID() == 2) return {true, {}};
  auto preauth = edges_.db->GetOnePreauth(uuid);
  if (preauth.err.retryable()) return {false, preauth.err};
  const auto& record = preauth.value;
  if (record.empty()) return {true, {}};
  Attempt& attempt = CurrentAttempt();
  if (!attempt.defer) {
    (void)edges_.log_service->SendLog("promoter_game_room_logs", "127.0.0.1", record, {});
    return {true, {}};
  }
  // The event is finished once the entry is delivered or given up, so that
  // its offset is not committed while the entry could still be lost.
  std::function<void(bool)> finish = attempt.defer();
  const bool taken =
      edges_.log_service->SendLog("promoter_game_room_logs", "127.0.0.1", record, [finish, uuid](bool delivered) {
        if (!delivered) logs::Errorf("family_game Confirm uuid:%s log entry given up after the retries", uuid);
        finish(true);
      });
  if (!taken) finish(true);
  return {true, {}};
}

std::pair<bool, base::Error> CreateRoom::HandleMessage(Event& data) {
  if (CurrentAttempt().possibly_handled) {
    auto found = edges_.db->HasAuthor(data);
    if (found.err) return {false, found.err};
    if (found.value) return {true, {}};
  }
  auto res = edges_.db->CreateAuthor(data);
  if (res.err) {
    logs::Errorf("family_game CreateRoom author data:%v err:%v", data, res.err);
    return {false, res.err};
  }
  return {true, {}};
}

std::pair<bool, base::Error> Dissolve::HandleMessage(Event& data) {
  if (data.find("uuid") == data.end()) {
    logs::Errorf("family_game Dissolve data:%v uuid is null", data);
    return {true, {}};
  }
  auto member = [&data](const char* key) -> std::string {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
  };
  models::GameDissolveReason reason;
  reason.ID = 0;
  reason.PlayerID = utils::Atoi(member("game_user_id"));
  // The reason is kept in 8 bits, as a two's-complement number (300 -> 44).
  reason.Reason = static_cast<int8_t>(static_cast<uint8_t>(utils::Atoi(member("reason")) & 0xFF));
  reason.ClubFriendID = utils::Atoi(member("club_friends_id"));
  reason.OfflineUserID = utils::Atoi(member("offline_userid"));
  reason.OfflineTime = utils::Atoi(member("offline_time"));
  reason.FirstDissolution = utils::Atoi(member("first_dissolution"));
  reason.RoomNumber = member("room_number");
  reason.UUID = member("uuid");

  Attempt& attempt = CurrentAttempt();
  if (attempt.possibly_handled) {
    // Stored already: the notice went out before the insert, so neither is
    // done again.
    auto found = edges_.db->IsStored(reason);
    if (found.err) return {false, found.err};
    if (found.value) return {true, {}};
  }

  bool notify = false;
  if (reason.PlayerID > 0) notify = edges_.settings->BrandID() != 3;
  if (notify && !attempt.notice_sent) {
    const auto club_id = static_cast<uint32_t>(reason.ClubFriendID);
    auto member = edges_.db->GetClubMemberInfo(club_id, static_cast<uint32_t>(reason.PlayerID));
    if (member.err.retryable()) return {false, member.err};
    if (member.value.Ismanage == 1) {
      auto club = edges_.db->GetManageID(club_id);
      if (club.err.retryable()) return {false, club.err};
      const auto& [manager, kind, name] = club.value;
      std::string notice = DissolveNotice(constant::ClubKindName(kind), name, reason.PlayerID, reason.RoomNumber,
                                          static_cast<uint32_t>(manager));
      // Counted as sent only once delivered; a failed or timed-out delivery
      // fails the attempt before the insert, and the next attempt sends the
      // notice again (it may then arrive twice: at least once).
      if (base::Error serr = edges_.notices->SendMessage(edges_.settings->NoticeTopic(), notice)) {
        attempt.failed_step = FailedStep::kNotice;
        return {false, serr};
      }
      attempt.notice_sent = true;
    }
  }

  auto res = edges_.db->InsterDissolveReason(reason);
  if (res.err) {
    logs::Errorf("family_game InsterDissolveReason data:%v err:%v", data, res.err);
    return {false, res.err};
  }
  return {true, {}};
}

std::pair<bool, base::Error> Refund::HandleMessage(Event& data) {
  auto it = data.find("uuid");
  if (it == data.end()) {
    logs::Errorf("family_game Refund data:%v uuid is null", data);
    return {true, {}};
  }
  if (auto refunded = edges_.db->RefundCard(it->second); refunded.err.retryable()) return {false, refunded.err};
  return {true, {}};
}

std::pair<bool, base::Error> RefundLog::HandleMessage(Event& data) {
  logs::Infof("family_game RefundLog data:%+v", data);
  return {true, {}};
}

void RegisterHandlers(const Edges& edges) {
  static std::once_flag once;
  std::call_once(once, [&edges] {
    Register("1", std::make_shared<Confirm>(edges));
    Register("2", std::make_shared<CreateRoom>(edges));
    Register("3", std::make_shared<Dissolve>(edges));
    Register("4", std::make_shared<Refund>(edges));
    Register("99", std::make_shared<RefundLog>());
  });
}

}  // namespace kafkagame
