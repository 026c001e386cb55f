// The five family-game handlers and their registration. Each works through
// the edges it is given (edges.h) and reads the event's attempt from
// CurrentAttempt(), as HandleMessage takes the event alone.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/handler/kafkagame/edges.h"
#include "internal/handler/kafkagame/kafkagame.h"

namespace kafkagame {

// The handlers' common part: the edges they were made with.
class EdgedHandler : public FamilyGameHandler {
 public:
  explicit EdgedHandler(const Edges& edges) : edges_(edges) {
    assert(edges.db != nullptr && edges.notices != nullptr && edges.log_service != nullptr &&
           edges.settings != nullptr);
  }

 protected:
  Edges edges_;
};

// Flag "1": marks the room's pre-authorisation used and ships the confirmed
// game to the log service (unless brand ID is 2).
class Confirm : public EdgedHandler {
 public:
  using EdgedHandler::EdgedHandler;
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "2": records the pre-authorisation; an insert failure leaves the event
// unmarked.
class CreateRoom : public EdgedHandler {
 public:
  using EdgedHandler::EdgedHandler;
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
};

// Flag "3": stores the dissolve reason and, when a club manager dissolved the
// room, publishes a notice for the club's manager.
class Dissolve : public EdgedHandler {
 public:
  using EdgedHandler::EdgedHandler;
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "4": marks the room's pre-authorisation refunded.
class Refund : public EdgedHandler {
 public:
  using EdgedHandler::EdgedHandler;
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
  bool NeedsUuid() const override { return true; }
};

// Flag "99": writes the event to the log.
class RefundLog : public FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(Event& data) override;
};

// Registers one instance of each handler, working through `edges`, with the
// process-wide registry in flag order "1", "2", "3", "4", "99". Called once
// while the process initialises, before the version banner; a later call
// registers nothing.
void RegisterHandlers(const Edges& edges);

// The dissolve notice as compact JSON: members content, ids, title in that
// order; <, >, & and U+2028/U+2029 escaped; invalid UTF-8 as \ufffd.
std::string DissolveNotice(std::string_view kind_name, std::string_view club_name, int64_t player_id,
                           std::string_view room_number, uint32_t manager_id);

// A JSON string literal of `text` with the escaping rules above.
std::string JSONString(std::string_view text);

}  // namespace kafkagame
