// A small HTTP/1.1 listener for the metrics and health endpoints: one thread
// that accepts a connection, reads one GET request, answers it from the
// handler and closes the connection. Scrapes and probes are small and rare,
// so connections are served one at a time, each bounded by a read time-out.
//
// Thread safety: the handler runs on the listener's thread. The destructor
// stops the thread and closes the socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"

namespace metrics::listener {

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET of `path` (the request target without its query).
using Handler = std::function<Response(std::string_view path)>;

class Listener {
 public:
  // Binds "host:port" ("[v6]:port" for IPv6; port 0 picks a free one) and
  // starts serving. Fails when the address is malformed or cannot be bound
  // (for example a port that is taken).
  static base::Result<std::unique_ptr<Listener>> Start(std::string_view addr, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port.
  int port() const { return port_; }

 private:
  Listener(int fd, int port, Handler handler);
  void Serve(std::stop_token stop);
  void ServeOne(int conn);

  int fd_;
  int port_;
  int wake_[2] = {-1, -1};  // written on stop, so the poll returns at once
  Handler handler_;
  std::jthread thread_;
};

// Splits "host:port" / "[v6]:port"; an empty host means all interfaces.
base::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace metrics::listener
