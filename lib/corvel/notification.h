// The notification protocol's entries and the repository of the last
// notification id handled per namespace.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/record.h"
#include "platform/base/sync.h"

namespace corvel {

struct notification {
  std::string NamespaceName;   // left out of the JSON when empty
  int64_t NotificationID = 0;  // left out of the JSON when zero
};
BASE_RECORD(notification, BASE_FIELD(NamespaceName, R"(json:"namespaceName,omitempty")"),
            BASE_FIELD(NotificationID, R"(json:"notificationId,omitempty")"))

// Decodes the service's answer: a JSON array of notification objects,
// members matched without regard to letter case, others ignored.
base::Result<std::vector<notification>> decodeNotifications(std::string_view body);

// A concurrent map from namespace name to notification id.
class notificatonRepo {
 public:
  // One entry per name, each with id -1.
  explicit notificatonRepo(const std::vector<std::string>& names);
  void set(const std::string& name, int64_t id);
  std::optional<int64_t> get(const std::string& name) const;
  // The JSON array sent to the service; empty text when encoding fails.
  std::string toString() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, int64_t> ids_ GUARDED_BY(mu_);
};

}  // namespace corvel
