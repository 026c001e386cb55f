// One client of the configuration service: the namespaces' caches and
// release keys, the long poller that learns of changes, the fetch of a
// changed namespace and the synchronous hand-off of each change event to one
// listener. Build with NewClient, then Start (preload, then the poll loop on
// its own thread). All operations are safe from several threads. Threads
// of the client: the poll loop (calls handleNamespaceUpdate) and the
// listeners installed by OnConfigChange; destroying the client ends and
// joins them, aborting a request in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/corvel/cache.h"
#include "lib/corvel/change.h"
#include "lib/corvel/conf.h"
#include "lib/corvel/poller.h"
#include "lib/corvel/request.h"
#include "platform/base/error.h"
#include "platform/base/record.h"

namespace corvel {

// Pauses and time-outs of a client; the defaults are the service's.
struct ClientOptions {
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds poll_timeout{90000};
  std::chrono::milliseconds fetch_timeout{2000};
  // Longest answer body accepted from the service.
  size_t max_body_bytes = 64u << 20;
  // Directory of the backup file ".<AppID>_<Cluster>"; empty: the settings'
  // BackupDir, and when that is empty too the working directory.
  std::string backup_dir;
};

// A queue without room: Send completes only when a receiver takes the
// event (or `stop` is requested, which drops it). Thread-safe.
class EventQueue {
 public:
  // True when a receiver took the event.
  bool Send(ChangeEvent event, std::stop_token stop);
  // The next event, or none when `stop` was requested first.
  std::optional<ChangeEvent> Receive(std::stop_token stop);
  // True while a sender waits with an event nobody took yet.
  bool pending() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::optional<ChangeEvent> slot_ GUARDED_BY(mu_);
  uint64_t taken_ GUARDED_BY(mu_) = 0;  // events taken so far
  uint64_t sent_ GUARDED_BY(mu_) = 0;   // events placed so far
};

// The configs endpoint's answer.
struct result {
  std::string NamespaceName;
  std::map<std::string, std::string> Configurations;
  std::string ReleaseKey;
};
BASE_RECORD(result, BASE_FIELD(NamespaceName, R"(json:"namespaceName")"),
            BASE_FIELD(Configurations, R"(json:"configurations")"), BASE_FIELD(ReleaseKey, R"(json:"releaseKey")"))
// Members matched without regard to letter case, others ignored; a value of
// the wrong type is an error.
base::Result<result> decodeResult(std::string_view body);

// "http://%s/configs/%s/%s/%s?releaseKey=%s&ip=%s".
std::string configURL(const Conf& conf, const std::string& namespace_name, const std::string& release_key);

class Client {
 public:
  Client(std::shared_ptr<Conf> conf, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // preload, then the poll loop; on a preload error no thread is started.
  base::Error Start();
  // One poll and its fetches; on failure, the backup when it is enabled.
  // A refusal (401, 403) is an error naming the status and the application;
  // when the backup serves instead, a failing status is logged as a warning.
  base::Error preload();
  // Ends the poll loop, drops a pending hand-off and forgets the event
  // queue, so later events are dropped. Always absent.
  base::Error Stop();

  // The long poller's handler: fetch the namespace, hand over its event.
  base::Error handleNamespaceUpdate(const std::string& namespace_name);
  // Waits until a listener takes the event or the client stops; drops it
  // when there is no queue.
  void deliveryChangeEvent(ChangeEvent event);
  // Makes the queue (before returning) and starts a listener thread that
  // calls fn with every event it takes, one at a time.
  void OnConfigChange(std::function<void(const ChangeEvent&)> fn);
  // The event queue, made when absent; shared with any listener.
  std::shared_ptr<EventQueue> WatchUpdate();

  // Decodes every namespace into the record with the settings'
  // OneNamespaceMode and TagName.
  base::Error Unmarshal(const base::TypeDesc* type, void* record);
  template <class T>
  base::Error Unmarshal(T* record) {
    return Unmarshal(base::TypeOf<T>(), record);
  }
  // Like Unmarshal, but writes the record only when the whole decoding
  // succeeds: the record is zeroed first, so it then equals a freshly
  // decoded one; on an error it is left as it was.
  base::Error ReplaceUnmarshal(const base::TypeDesc* type, void* record);

  std::string GetStringValueWithNameSpace(const std::string& namespace_name, const std::string& key,
                                          const std::string& default_value);
  std::string GetStringValue(const std::string& key, const std::string& default_value);
  std::string GetNameSpaceContent(const std::string& namespace_name, const std::string& default_value);
  std::vector<std::string> GetAllKeys(const std::string& namespace_name);

  // Fetches one namespace; no event when nothing changed or no body came.
  base::Result<std::optional<ChangeEvent>> sync(const std::string& namespace_name);
  std::optional<ChangeEvent> handleResult(const result& r);

  const Conf& conf() const { return *conf_; }
  namespaceCache& caches() { return caches_; }
  // The release key held for a namespace, empty when none.
  std::string releaseKey(const std::string& namespace_name) const {
    return releaseKeyRepo_.get(namespace_name).value_or("");
  }
  std::string backupPath() const;

 private:
  std::shared_ptr<Conf> conf_;
  ClientOptions options_;
  std::stop_source ctx_;    // the client's own stop token
  std::stop_source abort_;  // ends a fetch in flight on destruction
  namespaceCache caches_;
  cache releaseKeyRepo_;
  httprequester requester_;
  std::unique_ptr<poller> longPoller_;

  base::Mutex mu_;
  std::shared_ptr<EventQueue> updateChan_ GUARDED_BY(mu_);
  std::vector<std::jthread> listeners_ GUARDED_BY(mu_);
};

// A built, not started client.
std::shared_ptr<Client> NewClient(std::shared_ptr<Conf> conf, ClientOptions options = {});

}  // namespace corvel
