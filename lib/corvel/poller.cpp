#include "lib/corvel/poller.h"

#include <condition_variable>

#include "lib/corvel/common.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/metrics/metrics.h"

namespace corvel {
namespace {

// The label of a failed pass: the failing status for the common ones, its
// class (4xx, 5xx) for the rest, "transport" when no answer came, "invalid"
// for an answer that did not decode. A small fixed set, all shown from the
// first scrape.
constexpr const char* kPollErrorLabels[] = {"400", "401", "403", "500",   "502",       "503",
                                            "504", "4xx", "5xx", "other", "transport", "invalid"};

std::string PollErrorLabel(const base::Error& err) {
  if (const int status = FailedStatus(err)) {
    for (const char* known : kPollErrorLabels) {
      if (std::to_string(status) == known) return known;
    }
    if (status >= 400 && status < 500) return "4xx";
    if (status >= 500 && status < 600) return "5xx";
    return "other";
  }
  if (err.failure_class() == base::FailureClass::kConnection) return "transport";
  return "invalid";
}

metrics::CounterFamily& PollErrors() {
  static auto* f = [] {
    auto* family = new metrics::CounterFamily(
        "roomsub_config_poll_errors_total",
        "Long polls of the configuration center that failed (unreachable, failing status, bad answer, fetch "
        "failed), by status.",
        {"status"});
    for (const char* label : kPollErrorLabels) (void)family->With({label});
    return family;
  }();
  return *f;
}

}  // namespace

// The address goes in unescaped because it may carry a port. The notifications are JSON, whose
// quotes and braces have to be escaped in a query.
std::string notificationURL(const Conf& conf, std::string_view notifications) {
  return base::Sprintf("http://%s/notifications/v2?appId=%s&cluster=%s&notifications=%s", conf.IP,
                       QueryEscape(conf.AppID), QueryEscape(conf.Cluster), QueryEscape(notifications));
}

longPoller::longPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
                       notificationHandler handler, std::chrono::milliseconds timeout, size_t max_body_bytes)
    : conf_(std::move(conf)),
      pollerInterval_(interval),
      requester_(timeout, abort_.get_token(), max_body_bytes, AccessKey{conf_->AppID, conf_->Secret}),
      notifications_(conf_->NameSpaceNames),
      handler_(std::move(handler)) {
  (void)PollErrors();  // shown from the first scrape on
}

longPoller::~longPoller() {
  // Comes before the join, which would otherwise wait until the request is answered or times out.
  abort_.request_stop();  // a request in flight ends now
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

base::Error longPoller::preload() { return pumpUpdates(); }

void longPoller::start() {
  thread_ = std::jthread([this](std::stop_token st) { watchUpdates(st); });
}

void longPoller::stop() {
  base::MutexLock l(&mu_);
  if (cancel_) cancel_->request_stop();
}

base::Result<std::vector<notification>> longPoller::poll() {
  std::string url = notificationURL(*conf_, notifications_.toString());
  base::Result<std::string> body = requester_.request(url);
  if (body.err) return body.err;
  // An empty answer means no changes; the JSON decoder is not asked to read it.
  if (body.value.empty()) return std::vector<notification>{};
  return decodeNotifications(body.value);
}

// A failing handler does not hold back the rest of the list. If a succeeds with id 5 and b fails,
// a is stored as 5, b keeps its old id, and b's error is returned. With several failures the last
// one is returned.
base::Error longPoller::pumpUpdates() {
  base::Result<std::vector<notification>> list = poll();
  if (list.err) return list.err;
  base::Error last;
  for (const notification& n : list.value) {
    if (base::Error err = handler_(n.NamespaceName)) {
      last = err;  // the id stays, so the next poll reports the namespace again
      continue;
    }
    notifications_.set(n.NamespaceName, n.NotificationID);
  }
  return last;
}

void longPoller::watchUpdates(std::stop_token thread_stop) {
  std::stop_token ctx;
  {
    base::MutexLock l(&mu_);
    cancel_.emplace();
    ctx = cancel_->get_token();
  }
  // The loop also ends when the poller is destroyed.
  std::stop_callback on_destroy(thread_stop, [this] {
    base::MutexLock l(&mu_);
    if (cancel_) cancel_->request_stop();
  });
  for (;;) {
    // The pause is counted from the end of the previous pass.
    if (!base::SleepFor(ctx, pollerInterval_)) break;
    if (base::Error err = pumpUpdates(); err && !ctx.stop_requested()) {
      PollErrors().With({PollErrorLabel(err)}).Inc();
      logs::Waringf("configuration poll failed: %v; polling again in %d ms", err, pollerInterval_.count());
    }
  }
}

std::unique_ptr<poller> newLongPoller(std::shared_ptr<const Conf> conf, std::chrono::milliseconds interval,
                                      notificationHandler handler, std::chrono::milliseconds timeout,
                                      size_t max_body_bytes) {
  return std::make_unique<longPoller>(std::move(conf), interval, std::move(handler), timeout, max_body_bytes);
}

}  // namespace corvel
