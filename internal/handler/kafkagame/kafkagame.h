// Family-game event handling: the handler interface, the registry of
// handlers by `flag` (filled while the program initialises, read without a
// lock afterwards) and the dispatch of one raw event to its handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/handler/kafkagame/event_decode.h"
#include "platform/base/error.h"

namespace kafkagame {

// One kind of event. HandleMessage returns (commit, error): commit asks the
// consumer loop to mark the message's offset, also when an error is
// returned; a returned error is logged by the loop. Handlers hold no state
// and one instance serves every event.
class FamilyGameHandler {
 public:
  virtual ~FamilyGameHandler() = default;
  virtual std::pair<bool, base::Error> HandleMessage(Event& data) = 0;
  // True for a kind whose events must carry a `uuid`; dispatch then counts
  // an event without one as such (the handler itself logs and drops it).
  virtual bool NeedsUuid() const { return false; }
};

// Handlers by flag text. The process has one (DefaultRegistry); separate
// instances serve tests. Not synchronised: fill it before dispatching.
class Registry {
 public:
  // Adds `handler` under `name` and prints "注册服务 ======= msgID:<name>  "
  // on standard output. A missing handler is fatal: the standard logger gets
  // "Game factory <name> does not exist." and the process aborts. A name
  // already held keeps its first handler; the standard logger gets "Game
  // factory <name> already registered. Ignoring.".
  void Register(std::string_view name, std::shared_ptr<FamilyGameHandler> handler);

  // The handler under `name`, or null.
  FamilyGameHandler* Find(const std::string& name) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<FamilyGameHandler>> handlers_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// Registers with the process-wide registry (program initialisation only).
void Register(std::string_view name, std::shared_ptr<FamilyGameHandler> handler);

// Decodes one raw event value and returns the pair of its flag's handler; an
// undecodable event (error line), one without a flag and one of an unknown
// flag (error line) yield (true, none). Bad input is named in the current
// attempt (Attempt::passed_over); every event is counted by flag and outcome,
// the handler's time by flag.
std::pair<bool, base::Error> FamilyGameStart(std::string_view data, const Registry& registry = DefaultRegistry());

}  // namespace kafkagame
