// A small HTTP/1.1 server on POSIX sockets for the local stand-ins of
// outside services. It listens on loopback, keeps connections alive, and
// serves each connection on a thread of its own, so a handler may hold a
// request (a long poll) without blocking other connections. The handler's
// stop token is requested when the client disconnects or the server stops.
// Failure switches (answer a status, drop the connection, hang, refuse
// connections) let tests drive a client's error paths. All methods are
// thread-safe; Stop (or the destructor) ends and joins every thread.
//
//   configserver::HttpServer server([](const HttpRequest& req, std::stop_token) {
//     return HttpResponse{200, {{"Content-Type", "text/plain"}}, "hello"};
//   });
//   if (base::Error err = server.Start()) ...;   // server.address() == "127.0.0.1:<port>"
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace configserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: "/a/b?x=1" (or absolute "http://host/a/b?x=1" through a proxy)
  std::string path;     // the target's path, not unescaped: "/a/b"
  std::string query;    // the text after '?', not unescaped: "x=1"
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in the order received
  std::string body;     // Content-Length or chunked body, decoded

  // The first header of that name (letter case ignored), or "".
  std::string_view Header(std::string_view name) const;
  // The query's parameters, unescaped (+ is a blank); the first of equal names wins.
  std::map<std::string, std::string> Params() const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;  // Content-Length and Connection are added by the server
  std::string body;
  bool close = false;  // close the connection after this answer
  bool drop = false;   // close the connection without answering
};

// Runs on the connection's thread; may block until `stop` is requested.
using HttpHandler = std::function<HttpResponse(const HttpRequest& request, std::stop_token stop)>;

// %XX unescaping; `plus_is_blank` for query components.
std::string Unescape(std::string_view s, bool plus_is_blank);

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  size_t max_connections = 256;
  size_t max_header_bytes = 64 << 10;
  size_t max_body_bytes = 32 << 20;
  // A kept-alive connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Upper bound of any injected hang.
  std::chrono::milliseconds max_hang{300000};
};

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; an error when the address cannot be bound.
  // After a Stop it starts again on the port it had (a server that went
  // down and came back, as its clients see it).
  base::Error Start();
  // Stops accepting, wakes held handlers, closes every connection, joins.
  void Stop();

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Failure switches, each for the next `n` requests whose path starts with
  // `path_prefix` (every path when empty); the earliest switch set applies
  // first. FailNext answers `status` with a small body; DropNext closes the
  // connection without an answer; HangNext holds the request for `d` (at
  // most max_hang; ended early by a disconnect or Stop), then closes it
  // without an answer.
  void FailNext(int n, int status = 500, std::string path_prefix = "");
  void DropNext(int n, std::string path_prefix = "");
  void HangNext(int n, std::chrono::milliseconds d, std::string path_prefix = "");
  void ClearFaults();
  // While on, the listening socket is closed, so connecting is refused;
  // off listens again on the same port. Returns when applied.
  base::Error SetRefusing(bool refusing);

  // Requests read so far, and connections currently open.
  uint64_t requests() const { return requests_.load(); }
  // Connections accepted so far.
  uint64_t accepted() const { return accepted_.load(); }
  size_t connections() const;

 private:
  struct Conn;
  struct Fault {
    enum Kind { kFail, kDrop, kHang } kind;
    int remaining;
    int status;
    std::chrono::milliseconds hang;
    std::string prefix;
  };

  base::Error Listen();
  void AcceptLoop(std::stop_token st);
  void WatchLoop(std::stop_token st);
  void Serve(Conn* c);
  bool TakeFault(const std::string& path, Fault* out);
  void Wake(int fd);
  void Watch(Conn* c, bool on);

  HttpHandler handler_;
  HttpServerOptions options_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> accepted_{0};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int listen_fd_ = -1;
  int accept_wake_ = -1;  // eventfd: the accept loop re-reads its state
  int watch_wake_ = -1;   // eventfd: the disconnect watcher re-reads its set
  bool started_ = false;
  bool stopping_ = false;
  bool want_refusing_ = false;
  bool refusing_ = false;
  base::Error refuse_error_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::vector<Fault> faults_;
  // Connections inside a handler: a dup of the socket, watched for a hang-up.
  struct Watched {
    int fd;
    std::shared_ptr<std::stop_source> stop;
    bool gone;
  };
  std::map<Conn*, Watched> watched_;

  std::jthread accept_thread_;
  std::jthread watch_thread_;
};

}  // namespace configserver
