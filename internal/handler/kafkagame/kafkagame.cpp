#include "internal/handler/kafkagame/kafkagame.h"

#include <cstdlib>

#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/stdlog.h"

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

std::pair<bool, base::Error> FamilyGameStart(std::string_view data, const Registry& registry) {
  logs::Debugf("【family_game】:%s", data);
  Event event;
  if (base::Error err = DecodeEvent(data, &event)) {
    logs::Errorf("KafkaWrite family_game json data:%s err:%v", data, err);
    return {true, base::Error()};
  }
  auto flag = event.find("flag");
  if (flag == event.end()) return {true, base::Error()};
  FamilyGameHandler* handler = registry.Find(flag->second);
  if (handler == nullptr) {
    const base::Error err = base::Errorf("Name: %s is invalid", flag->second);
    logs::Errorf("family_game flag not found data:%s err:%v", data, err);
    return {true, base::Error()};
  }
  return handler->HandleMessage(event);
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
