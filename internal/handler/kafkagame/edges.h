// What the handlers reach beyond the event, as small interfaces handed over
// at registration: the club database, the notice sender, the log-service
// sender and the settings read per event (process/ has the process's own).
// Implementations are called from every lane's thread and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "internal/handler/kafkagame/event_decode.h"
#include "internal/models/dissolvereason.h"
#include "internal/models/member.h"
#include "platform/base/error.h"

namespace kafkagame {

// The flat record of a confirmed game, as shipped to the log service.
using PreauthRecord = std::unordered_map<std::string, std::string>;

// The club database: one call per record operation, with its result (the
// operation logs its own failure).
class ClubStore {
 public:
  virtual ~ClubStore() = default;
  virtual base::Result<int64_t> CreateAuthor(const Event& data) = 0;
  virtual base::Result<bool> HasAuthor(const Event& data) = 0;
  virtual base::Result<int64_t> ConfirmUseCard(const std::string& uuid) = 0;
  virtual base::Result<int64_t> RefundCard(const std::string& uuid) = 0;
  virtual base::Result<PreauthRecord> GetOnePreauth(const std::string& uuid) = 0;
  virtual base::Result<int64_t> InsterDissolveReason(const models::GameDissolveReason& reason) = 0;
  virtual base::Result<bool> IsStored(const models::GameDissolveReason& reason) = 0;
  virtual base::Result<models::ClubMember> GetClubMemberInfo(uint32_t clubid, uint32_t gameuserid) = 0;
  // (manage_game_user_id, union, name) of the club.
  virtual base::Result<std::tuple<int64_t, int64_t, std::string>> GetManageID(uint32_t clubid) = 0;
};

// Publishes `text` to `topic` and waits for its delivery: absent once
// delivered, else the failure (already logged).
class NoticeSender {
 public:
  virtual ~NoticeSender() = default;
  virtual base::Error SendMessage(const std::string& topic, const std::string& text) = 0;
};

// Ships `record` as one entry to `logstore`. True when the entry was taken:
// `done` is then told once, from any thread, whether it was delivered; false
// (nothing to ship to) and `done` is never called.
class LogSender {
 public:
  virtual ~LogSender() = default;
  virtual bool SendLog(const std::string& logstore, const std::string& source, const PreauthRecord& record,
                       std::function<void(bool)> done) = 0;
};

// The settings the handlers read afresh for every event.
class HandlerSettings {
 public:
  virtual ~HandlerSettings() = default;
  virtual int64_t BrandID() = 0;
  // The topic of the dissolve notices.
  virtual std::string NoticeTopic() = 0;
};

// The edges one set of handlers works with; none may be null, and each
// outlives the handlers.
struct Edges {
  ClubStore* db = nullptr;
  NoticeSender* notices = nullptr;
  LogSender* log_service = nullptr;
  HandlerSettings* settings = nullptr;
};

}  // namespace kafkagame
