// The long poller: keeps the id of the last handled notification per
// namespace, sends them all to the service's notifications endpoint (which
// answers when one is behind, or 304 after its hold time) and calls the
// handler for every namespace the answer names; a namespace's id moves
// forward only when its handler succeeded. `preload` runs one pass on the
// caller's thread; `start` runs the loop on a thread of its own, pausing
// `pollerInterval` after the end of each pass; a pass that fails (no answer,
// a failing status, a bad answer, a failed fetch) writes one warning line and
// is counted by status. `stop` ends the loop after the pass in flight;
// destroying the poller also aborts that pass's request. With the settings'
// Secret every request is signed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/corvel/conf.h"
#include "lib/corvel/notification.h"
#include "lib/corvel/request.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace corvel {

using notificationHandler = std::function<base::Error(const std::string& namespace_name)>;

class poller {
 public:
  virtual ~poller() = default;
  virtual base::Error preload() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// "http://%s/notifications/v2?appId=%s&cluster=%s&notifications=%s".
std::string notificationURL(const Conf& conf, std::string_view notifications);

class longPoller : public poller {
 public:
  // Requests go through an HTTP requester with the whole-request `timeout`.
  longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval, notificationHandler handler,
             std::chrono::milliseconds timeout = std::chrono::seconds(90), size_t max_body_bytes = 64u << 20);
  ~longPoller() override;

  base::Error preload() override;
  void start() override;
  void stop() override;

  base::Error pumpUpdates();
  base::Result<std::vector<notification>> poll();
  const notificatonRepo& notifications() const { return notifications_; }

 private:
  void watchUpdates(std::stop_token thread_stop);

  std::shared_ptr<const Conf> conf_;
  std::chrono::milliseconds pollerInterval_;
  std::stop_source abort_;  // ends a request in flight on destruction
  httprequester requester_;
  notificatonRepo notifications_;
  notificationHandler handler_;

  base::Mutex mu_;
  std::optional<std::stop_source> cancel_ GUARDED_BY(mu_);  // the loop's own stop token, once it runs
  std::jthread thread_;
};

std::unique_ptr<poller> newLongPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
                                      notificationHandler handler,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(90),
                                      size_t max_body_bytes = 64u << 20);

}  // namespace corvel
