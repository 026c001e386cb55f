/*
 * Binds a TCP address and answers HTTP requests on one background thread. Start parses the
 * address, opens the socket and the wake pipe, then launches Serve, which polls both and passes
 * each accepted connection to ServeOne. That reads the request, checks its first line, calls the
 * handler and sends the answer. The destructor wakes and joins the thread before it closes those
 * descriptors, so Serve does not poll one that is gone.
 */
#include "platform/metrics/listener/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/format.h"

namespace metrics::listener {
namespace {

// A request larger than this is refused; a GET of ours is a few hundred bytes.
constexpr size_t kMaxRequest = 16 * 1024;
// How long a connection may take to send its request, and to take the answer.
constexpr int kIoTimeoutMs = 2000;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Sends all of data, waiting for room before each send; a short send just shortens what is left.
// Returns false when a wait times out or the send fails. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// A failure may come after *host or even *port was written, so use them only on success.
// "[::1]:9464" has its ']' at 4, giving host "::1" and the port from 6.
base::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Errorf("address %s: want [host]:port", addr);
    }
    *host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("address %s: missing port", addr);
    *host = std::string(addr.substr(0, colon));
    // The last colon was taken as the separator, so "::1:9464" leaves host "::1"; a colon still in
    // it means an IPv6 address without brackets.
    if (host->find(':') != std::string::npos) return base::Errorf("address %s: IPv6 hosts go in brackets", addr);
  }
  *port = std::string(addr.substr(colon + 1));
  // The length and digit checks come first so that std::stoi cannot throw; five digits such as
  // 70000 are left for the range check.
  if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(*port) > 65535) {
    return base::Errorf("address %s: bad port", addr);
  }
  return {};
}

base::Result<std::unique_ptr<Listener>> Listener::Start(std::string_view addr, Handler handler) {
  std::string host, port;
  if (base::Error err = SplitHostPort(addr, &host, &port)) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("address %s: %s", addr, gai_strerror(rc));
  }
  base::Error last = base::Errorf("address %s: no usable address", addr);
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("listen on %s: %s", addr, std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) break;
    // Formatted before close, which may change errno.
    last = base::Errorf("listen on %s: %s", addr, std::strerror(errno));
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // From here the Listener owns fd, so the error return below closes it through the destructor.
  auto l = std::unique_ptr<Listener>(new Listener(fd, bound_port, std::move(handler)));
  if (::pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Errorf("listen on %s: %s", addr, std::strerror(errno));
  // Started last, when the pipe is ready. The thread keeps a plain pointer, which stays valid
  // because the Listener is on the heap and its destructor joins.
  l->thread_ = std::jthread([p = l.get()](std::stop_token st) { p->Serve(st); });
  return l;
}

Listener::Listener(int fd, int port, Handler handler) : fd_(fd), port_(port), handler_(std::move(handler)) {}

Listener::~Listener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(fd_);
}

void Listener::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    // Non-blocking, so waiting is left to the timed polls and a recv or send cannot hold the
    // thread.
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    ServeOne(conn);
    ::close(conn);
  }
}

void Listener::ServeOne(int conn) {
  std::string req;
  // One deadline for the whole request: if bytes arrive after 1500 ms, the next poll waits at most
  // 500 ms, so a trickle cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (req.size() > kMaxRequest) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from poll, which would wait without limit.
    if (left.count() <= 0) return;
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  Response r;
  size_t eol = req.find("\r\n");
  std::string_view line = std::string_view(req).substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  bool head = false;
  if (req.size() > kMaxRequest || sp2 == std::string_view::npos) {
    r = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else {
    std::string_view method = line.substr(0, sp1);
    // For "GET /metrics?x=1 HTTP/1.1" the blanks are at 3 and 16, so target is the 12 characters
    // from 4, then cut to "/metrics" at the '?'.
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    head = method == "HEAD";
    if (method != "GET" && !head) {
      r = {405, "text/plain; charset=utf-8", "only GET is served\n"};
    } else {
      r = handler_(target);
    }
  }
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                   r.status, Reason(r.status), r.content_type, r.body.size());
  // HEAD gets the headers of the GET, with the Content-Length of the body it leaves out.
  if (!head) out += r.body;
  (void)WriteAll(conn, out);
}

}  // namespace metrics::listener
