// A local stand-in of the Apollo configuration service over real HTTP on
// loopback: GET /notifications/v2 (answers at once for an id behind, else
// holds the poll for Options::hold, 60 s by default, answering 304, or 200 on
// a publish) and GET /configs/{appId}/{cluster}/{namespace} (304 for the
// current release key, 404 for an unknown or unpublished namespace). With
// Options::secret both answer 401 to a request whose Authorization signature
// or Timestamp (beyond Options::max_skew) is wrong or missing.
// Namespace names match without regard to case or a ".properties" suffix;
// one id counter serves all, and every publish gets a fresh release key.
//
// Namespaces come from Publish* calls and, with Options::dir, from its files,
// watched by inotify: "x.properties" is namespace "x" with its keys, any other
// file the namespace of its name with its text under "content". Thread-safe;
// Stop (or the destructor) joins every thread and releases held polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "devkit/configserver/http_server.h"
#include "platform/base/error.h"

namespace configserver {

struct Options {
  std::string app_id = "roomsub";
  std::string cluster = "default";
  std::string dir;    // empty: no directory
  bool watch = true;  // follow changes of the directory's files
  std::chrono::milliseconds hold{60000};
  size_t max_held = 512;  // more held polls at once are answered 503
  uint16_t port = 0;      // 0: an ephemeral loopback port
  std::string secret;     // empty: requests need no signature
  std::chrono::milliseconds max_skew{60000};
  // The clock signed timestamps are checked against; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Counters, for tests to wait on instead of sleeping.
struct Stats {
  uint64_t polls = 0;          // notification requests accepted (parameters valid)
  uint64_t polls_stale = 0;    // answered 200 at once
  uint64_t polls_pushed = 0;   // answered 200 during the hold
  uint64_t polls_expired = 0;  // answered 304 at the end of the hold
  uint64_t fetches = 0;        // configs requests
  uint64_t held = 0;           // notification requests held now
  uint64_t publishes = 0;      // publishes and unpublishes so far
  uint64_t rescans = 0;        // directory scans so far
  uint64_t unauthorized = 0;   // requests answered 401 in access-key mode
};

class ConfigServer {
 public:
  explicit ConfigServer(Options options);
  ~ConfigServer();
  ConfigServer(const ConfigServer&) = delete;
  ConfigServer& operator=(const ConfigServer&) = delete;

  // Reads the directory (when set), starts the HTTP server and the watcher.
  // Start after Stop serves again on the same port with the namespaces,
  // ids and release keys it had, as a service that was down and came back.
  base::Error Start();
  // Stops listening and closes every connection (held polls end without an
  // answer); what was published is kept.
  void Stop();

  // "127.0.0.1:<port>": the value for a client's IP setting.
  std::string address() const { return http_.address(); }
  uint16_t port() const { return http_.port(); }

  // Publishes plain keys (a properties namespace).
  void Publish(const std::string& app, const std::string& cluster, const std::string& ns,
               std::map<std::string, std::string> configurations);
  // Publishes a document namespace: its text under "content".
  void PublishText(const std::string& app, const std::string& cluster, const std::string& ns, std::string text);
  // Later fetches answer 404; pollers see no change.
  void Unpublish(const std::string& app, const std::string& cluster, const std::string& ns);
  // The same for the options' appId and cluster.
  void Publish(const std::string& ns, std::map<std::string, std::string> configurations);
  void PublishText(const std::string& ns, std::string text);
  void Unpublish(const std::string& ns);
  // Makes a namespace known with no release (id -1): polls hold, fetches 404.
  void Declare(const std::string& ns);

  // The hold of later polls.
  void SetHold(std::chrono::milliseconds hold);
  // The current notification id (-1 when unknown or never published) and
  // release key ("" when none).
  int64_t NotificationID(const std::string& ns) const;
  std::string ReleaseKey(const std::string& ns) const;

  Stats stats() const;
  // Waits until pred(stats()) holds; false when `timeout` passed first.
  bool WaitFor(const std::function<bool(const Stats&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Reads the directory again now.
  base::Error Rescan();

  // The HTTP server, for its failure switches (FailNext, DropNext,
  // HangNext, SetRefusing).
  HttpServer& http() { return http_; }

 private:
  struct Namespace {
    std::string name;  // stored spelling
    bool published = false;
    std::map<std::string, std::string> configurations;
    std::string release_key;
    int64_t id = -1;
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // appId, cluster, normalised name
  static Key MakeKey(const std::string& app, const std::string& cluster, const std::string& ns);

  HttpResponse Handle(const HttpRequest& req, std::stop_token stop);
  // Empty when the request is signed as access-key mode asks, else why not.
  std::string Unauthorized(const HttpRequest& req, const std::string& app) const;
  HttpResponse Notifications(const HttpRequest& req, std::stop_token stop);
  HttpResponse Configs(const HttpRequest& req);
  void PublishLocked(const std::string& app, const std::string& cluster, const std::string& ns,
                     std::map<std::string, std::string> configurations);
  void WatchLoop(std::stop_token st);

  Options options_;
  HttpServer http_;

  mutable std::mutex mu_;                   // guards everything below
  mutable std::condition_variable_any cv_;  // publishes, counters
  std::map<Key, Namespace> namespaces_;
  int64_t next_id_ = 100;
  uint64_t release_seq_ = 0;
  std::chrono::milliseconds hold_;
  Stats stats_;
  std::map<std::string, std::string> dir_files_;  // namespace from the directory -> its file's text

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::jthread watch_thread_;
};

// Reads Java-style properties text: "key=value", "key: value" or "key value"
// lines, # and ! comments, backslash line continuation and escapes
// (\t \n \r \f \uXXXX).
std::map<std::string, std::string> ParseProperties(std::string_view text);

}  // namespace configserver
