// The five family-game handlers and their registration. RegisterHandlers()
// registers one instance of each, in flag order "1", "2", "3", "4", "99",
// with the process-wide registry; the main program calls it while the
// process initialises, before the version banner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/handler/kafkagame/kafkagame.h"

namespace kafkagame {

// Flag "1": marks the room's pre-authorisation used and ships the confirmed
// game to the log service (unless brand ID is 2).
class Confirm : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "2": records the pre-authorisation; an insert failure leaves the event
// unmarked.
class CreateRoom : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
};

// Flag "3": stores the dissolve reason and, when a club manager dissolved the
// room, publishes a notice for the club's manager.
class Dissolve : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "4": marks the room's pre-authorisation refunded.
class Refund : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "99": writes the event to the log.
class RefundLog : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
};

// Registers the five handlers in flag order; idempotent.
void RegisterHandlers();

// The dissolve notice as compact JSON: members content, ids, title in that
// order; <, >, & and U+2028/U+2029 escaped; invalid UTF-8 as \ufffd.
std::string DissolveNotice(std::string_view kind_name, std::string_view club_name, int64_t player_id,
                           std::string_view room_number, uint32_t manager_id);

// A JSON string literal of `text` with the escaping rules above.
std::string JSONString(std::string_view text);

}  // namespace kafkagame
