#include "internal/handler/kafkagame/kafkagame.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/handler/kafkagame/attempt.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/stdlog.h"
#include "platform/metrics/metrics.h"

namespace kafkagame {

void Registry::Register(std::string_view name, std::shared_ptr<FamilyGameHandler> handler) {
  if (handler == nullptr) {
    base::stdlog::Printf("Game factory %s does not exist.\n", name);
    std::abort();
  }
  std::string key(name);
  if (handlers_.contains(key)) {
    base::stdlog::Printf("Game factory %s already registered. Ignoring.\n", name);
    return;
  }
  base::Printf("注册服务 ======= msgID:%s  \n", name);
  handlers_.emplace(std::move(key), std::move(handler));
}

FamilyGameHandler* Registry::Find(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second.get();
}

namespace {

// Label values of the event counter and the handling-time histogram: the
// five flags, "other" for another registered flag, "unknown" for an
// unregistered one and "none" without a flag, so the labels stay few.
constexpr std::array<std::string_view, 8> kFlags = {"1", "2", "3", "4", "99", "other", "unknown", "none"};
enum Flag { kOther = 5, kUnknown = 6, kNone = 7 };
constexpr std::array<std::string_view, 6> kOutcomes = {"handled",      "handler_error", "not_json",
                                                       "unknown_flag", "no_uuid",       "undecodable"};
enum Outcome { kHandled, kHandlerError, kNotJson, kUnknownFlag, kNoUuid, kUndecodable };

int FlagIndex(std::string_view flag) {
  for (int i = 0; i < kOther; ++i) {
    if (kFlags[i] == flag) return i;
  }
  return kOther;
}

// Cells resolved once, so counting an event takes no lock.
struct DispatchCells {
  std::array<std::array<metrics::Counter*, kOutcomes.size()>, kFlags.size()> events{};
  std::array<metrics::Histogram*, kFlags.size()> handling{};

  DispatchCells() {
    // Never destroyed, like the cells taken from them.
    static auto& events_family = *new metrics::CounterFamily(
        "roomsub_events_total",
        "Events dispatched, by flag and outcome (handled, handler_error, not_json, undecodable, unknown_flag, "
        "no_uuid).",
        {"flag", "outcome"});
    static auto& handling_family =
        *new metrics::HistogramFamily("roomsub_event_handling_seconds", "Time a handler took for one event, by flag.",
                                      {"flag"}, metrics::LatencyBuckets());
    for (size_t f = 0; f < kFlags.size(); ++f) {
      for (size_t o = 0; o < kOutcomes.size(); ++o) {
        // Only the pairs that can happen, so the exposition stays small.
        const bool none_like = f == kUnknown || f == kNone;
        const bool possible =
            none_like ? (f == kNone ? (o == kNotJson || o == kUndecodable || o == kUnknownFlag) : o == kUnknownFlag)
                      : (o == kHandled || o == kHandlerError || o == kNoUuid);
        if (possible) events[f][o] = &events_family.With({kFlags[f], kOutcomes[o]});
      }
      if (f < kUnknown) handling[f] = &handling_family.With({kFlags[f]});
    }
  }
};

DispatchCells& Cells() {
  static DispatchCells* const c = new DispatchCells();
  return *c;
}

void Count(int flag, Outcome outcome) {
  if (metrics::Counter* c = Cells().events[flag][outcome]) c->Inc();
}

}  // namespace

std::pair<bool, base::Error> FamilyGameStart(std::string_view data, const Registry& registry) {
  logs::Debugf("【family_game】:%s", data);
  Event event;
  if (base::Error err = DecodeEvent(data, &event)) {
    logs::Errorf("KafkaWrite family_game json data:%s err:%v", data, err);
    // The decoder stops at the first fault; a value that is JSON all the
    // same has the wrong shape (a number where a text belongs, an array).
    const bool json = nlohmann::json::accept(data);
    Count(kNone, json ? kUndecodable : kNotJson);
    Attempt& attempt = CurrentAttempt();
    attempt.passed_over = json ? PassedOver::kUndecodable : PassedOver::kNotJson;
    attempt.passed_over_error = err;
    return {true, base::Error()};
  }
  auto flag = event.find("flag");
  if (flag == event.end()) {
    Count(kNone, kUnknownFlag);
    return {true, base::Error()};
  }
  FamilyGameHandler* handler = registry.Find(flag->second);
  if (handler == nullptr) {
    const base::Error err = base::Errorf("Name: %s is invalid", flag->second);
    logs::Errorf("family_game flag not found data:%s err:%v", data, err);
    Count(kUnknown, kUnknownFlag);
    return {true, base::Error()};
  }
  const int f = FlagIndex(flag->second);
  const bool no_uuid = handler->NeedsUuid() && !event.contains("uuid");
  const auto start = std::chrono::steady_clock::now();
  std::pair<bool, base::Error> result = handler->HandleMessage(event);
  Cells().handling[f]->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  Count(f, result.second ? kHandlerError : (no_uuid ? kNoUuid : kHandled));
  if (no_uuid && !result.second) {
    Attempt& attempt = CurrentAttempt();
    attempt.passed_over = PassedOver::kNoUuid;
    attempt.passed_over_error = base::Error::New("uuid is null");
  }
  return result;
}

Registry& DefaultRegistry() {
  // Made on first use, so handlers registering from other units' static
  // initialisers always find it; never destroyed.
  static Registry* const registry = new Registry();
  return *registry;
}

void Register(std::string_view name, std::shared_ptr<FamilyGameHandler> handler) {
  DefaultRegistry().Register(name, std::move(handler));
}

}  // namespace kafkagame
