// A small HTTP/1.1 listener for the metrics and health endpoints. Requests are
// parsed and answered by libmicrohttpd on one epoll thread, so a connection
// that trickles its request holds no one else up; connections are taken by a
// thread of ours, which pauses (rather than spins) when descriptors run out,
// leaves connections in the backlog while `max_connections` are served, and
// shuts down a connection that has not finished by its deadline.
//
// Thread safety: the handler runs on the serving thread, one request at a
// time. The destructor stops both threads and closes every connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace metrics::listener {

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET of `path` (the request target without its query).
using Handler = std::function<Response(std::string_view path)>;

// How much one listener serves at once and for how long.
struct Limits {
  int max_connections = 128;                  // served at once; later ones wait in the backlog
  std::chrono::milliseconds deadline{10000};  // from accepting a connection to the end of its answer
  unsigned idle_seconds = 2;                  // a connection that sends and takes nothing this long is closed
};

class Server;

class Listener {
 public:
  // Binds "host:port" ("[v6]:port" for IPv6; port 0 picks a free one) and
  // starts serving. Fails when the address is malformed or cannot be bound
  // (for example a port that is taken), or the limits are not positive.
  static base::Result<std::unique_ptr<Listener>> Start(std::string_view addr, Handler handler, Limits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int port() const { return port_; }

 private:
  Listener(int port, std::unique_ptr<Server> server);

  int port_;
  std::unique_ptr<Server> server_;
};

// Splits "host:port" / "[v6]:port"; an empty host means all interfaces.
base::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace metrics::listener
