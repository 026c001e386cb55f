/*
 * Reads the service's answer into notification entries and keeps the ids that the next poll sends
 * back. An entry's name and id enter the map through set, and toString turns the map into the JSON
 * of the next request. One mutex guards the map, so these calls may come from several threads.
 */
#include "lib/corvel/notification.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/decode/decode.h"
#include "platform/decode/json.h"

namespace corvel {

base::Result<std::vector<notification>> decodeNotifications(std::string_view body) {
  decode::JSONOptions opts;
  opts.keep_integers = true;  // ids are 64-bit integers
  base::Result<decode::Value> doc = decode::ParseJSON(body, opts);
  if (doc.err) return base::Error::Wrap(doc.err, "notifications: " + doc.err.text());
  std::vector<notification> out;
  if (base::Error err = decode::Decode(doc.value, &out, "json")) {
    return base::Error::Wrap(err, "notifications: " + err.text());
  }
  return out;
}

notificatonRepo::notificatonRepo(const std::vector<std::string>& names) {
  // A name listed twice gives one entry.
  for (const std::string& n : names) ids_[n] = -1;
}

void notificatonRepo::set(const std::string& name, int64_t id) {
  base::MutexLock l(&mu_);
  // This also adds a name the constructor was not given.
  ids_[name] = id;
}

std::optional<int64_t> notificatonRepo::get(const std::string& name) const {
  base::MutexLock l(&mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string notificatonRepo::toString() const {
  nlohmann::json list = nlohmann::json::array();
  {
    // The lock covers only the copy into list; encoding runs after it is released.
    base::MutexLock l(&mu_);
    for (const auto& [name, id] : ids_) {
      nlohmann::json o = nlohmann::json::object();
      if (!name.empty()) o["namespaceName"] = name;
      if (id != 0) o["notificationId"] = id;
      list.push_back(std::move(o));
    }
  }
  try {
    // Invalid UTF-8 in a name is replaced, as the service reads UTF-8 only.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace corvel
