#include "platform/metrics/listener/listener.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/sync.h"

namespace metrics::listener {
namespace {

using Clock = std::chrono::steady_clock;

// A request larger than this is refused; a GET of ours is a few hundred bytes.
constexpr size_t kMaxRequest = size_t{16} * 1024;
// Connections waiting to be taken while the listener is at its limit.
constexpr int kBacklog = 128;
// How long taking connections pauses when the process is out of descriptors
// (or memory): long enough to leave the processor idle, short enough that a
// waiting probe is served soon after descriptors come back.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a connection that was shut down at its deadline may take to be
// closed by the library before its slot is taken back regardless.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);

int MsUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  // Rounded up, so that the poll does not wake a moment before `t` and spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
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

// The serving state behind a Listener. The library serves the connections
// on its own thread; ours accepts them and keeps, for each, a duplicate of
// its descriptor, through which the socket is shut down at the deadline (a
// descriptor number of the library's may be reused once it closes it; ours
// stays valid until the library reports the connection closed).
class Server {
 public:
  Server(int fd, Handler handler, Limits limits) : fd_(fd), handler_(std::move(handler)), limits_(limits) {}
  ~Server();
  base::Error Start();

 private:
  struct Conn {
    int fd;   // the library's descriptor
    int dup;  // ours, of the same socket
    Clock::time_point deadline;
    bool started = false;  // the library reported it
    bool shut = false;     // shut down at its deadline
  };

  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                           const char* upload, size_t* upload_size, void** request_context);
  static void Notify(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code);
  // Paths are answered as sent: no percent-decoding.
  static size_t KeepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  void Accept(std::stop_token stop) EXCLUDES(mu_);
  // Takes the waiting connections; sets `pause_until` when out of descriptors.
  void TakeWaiting(Clock::time_point* pause_until) EXCLUDES(mu_);
  // Shuts down the connections past their deadline, drops those the library
  // never reported closed after the grace, and returns the next deadline.
  Clock::time_point Sweep(Clock::time_point now) EXCLUDES(mu_);
  void Wake();

  const int fd_;
  const Handler handler_;
  const Limits limits_;
  int wake_[2] = {-1, -1};  // written on stop and whenever a connection closes
  MHD_Daemon* daemon_ = nullptr;
  std::jthread acceptor_;

  base::Mutex mu_;
  std::map<uint64_t, Conn> conns_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

base::Error Server::Start() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Errorf("listener: %s", base::ErrnoText(errno));
  const unsigned limit = static_cast<unsigned>(limits_.max_connections);
  // The library's own limit is above ours: ours decides, and a connection the
  // library still holds after our grace does not make it refuse new ones.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNALLY | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr, nullptr, &Server::Access, this,
      MHD_OPTION_CONNECTION_LIMIT, limit + limit / 4 + 4, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequest, MHD_OPTION_NOTIFY_CONNECTION, &Server::Notify, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &Server::KeepEscapes, static_cast<void*>(nullptr), MHD_OPTION_END);
  if (daemon_ == nullptr) return base::Errorf("listener: the HTTP server did not start: %s", base::ErrnoText(errno));
  acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  return {};
}

Server::~Server() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    Wake();
    acceptor_.join();
  }
  // Closes every connection; each one's close notice closes our duplicate.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  for (auto& [id, c] : conns_) ::close(c.dup);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(fd_);
}

void Server::Wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

MHD_Result Server::Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                          size_t*, void**) {
  auto* s = static_cast<Server*>(cls);
  const std::string_view m(method);
  Response r;
  if (m != "GET" && m != "HEAD") {
    r = {405, "text/plain; charset=utf-8", "only GET is served\n"};
  } else {
    // The handler's exceptions must not unwind through the library.
    try {
      r = s->handler_(url);
    } catch (...) {
      r = {500, "text/plain; charset=utf-8", "internal error\n"};
    }
  }
  MHD_Response* resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  // One request per connection: the deadline covers the whole exchange.
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return rc;
}

void Server::Notify(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    base::MutexLock l(&s->mu_);
    // The newest record of this descriptor: an older one is a connection the
    // library closed without reporting it.
    for (auto it = s->conns_.rbegin(); it != s->conns_.rend(); ++it) {
      if (it->second.fd == info->connect_fd && !it->second.started) {
        it->second.started = true;
        // The library's per-connection slot carries our connection id, not a pointer.
        *socket_context =
            reinterpret_cast<void*>(static_cast<uintptr_t>(it->first));  // NOLINT(performance-no-int-to-ptr)
        break;
      }
    }
    return;
  }
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*socket_context));
  if (id == 0) return;
  {
    base::MutexLock l(&s->mu_);
    auto it = s->conns_.find(id);
    if (it == s->conns_.end()) return;
    ::close(it->second.dup);
    s->conns_.erase(it);
  }
  s->Wake();
}

void Server::Accept(std::stop_token stop) {
  Clock::time_point pause_until{};
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    const Clock::time_point next_deadline = Sweep(now);
    bool full;
    {
      base::MutexLock l(&mu_);
      full = conns_.size() >= static_cast<size_t>(limits_.max_connections);
    }
    const bool paused = now < pause_until;
    int timeout = next_deadline == Clock::time_point::max() ? -1 : MsUntil(next_deadline, now);
    if (paused) timeout = timeout < 0 ? MsUntil(pause_until, now) : std::min(timeout, MsUntil(pause_until, now));
    // At the limit or paused, the listening socket is left out of the poll:
    // waiting connections stay in the backlog and do not wake us.
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    const nfds_t n = full || paused ? 1 : 2;
    if (::poll(p, n, timeout) < 0 && errno != EINTR) {
      // Nothing here fails but for a broken descriptor; do not spin on it.
      pause_until = Clock::now() + kAcceptPause;
      continue;
    }
    if (p[0].revents != 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (n == 2 && (p[1].revents & POLLIN) != 0) TakeWaiting(&pause_until);
  }
}

void Server::TakeWaiting(Clock::time_point* pause_until) {
  for (;;) {
    {
      base::MutexLock l(&mu_);
      if (conns_.size() >= static_cast<size_t>(limits_.max_connections)) return;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory (or anything else that would fail again
      // at once): the connection stays waiting; try again after a pause.
      *pause_until = Clock::now() + kAcceptPause;
      return;
    }
    const int dup = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      // Without our duplicate no deadline could cut it: refuse it.
      ::close(conn);
      *pause_until = Clock::now() + kAcceptPause;
      return;
    }
    uint64_t id;
    {
      base::MutexLock l(&mu_);
      // The kernel gave out this number again, so a record of it that was
      // never reported is one the library closed unreported.
      std::erase_if(conns_, [&](const auto& e) {
        if (e.second.fd != conn || e.second.started) return false;
        ::close(e.second.dup);
        return true;
      });
      id = next_id_++;
      conns_.emplace(id, Conn{conn, dup, Clock::now() + limits_.deadline});
    }
    // The library owns `conn` from here and closes it, whatever it answers.
    if (MHD_add_connection(daemon_, conn, reinterpret_cast<sockaddr*>(&from), len) != MHD_YES) {
      base::MutexLock l(&mu_);
      auto it = conns_.find(id);
      if (it != conns_.end()) {
        ::close(it->second.dup);
        conns_.erase(it);
      }
    }
  }
}

Clock::time_point Server::Sweep(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  base::MutexLock l(&mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = it->second;
    if (c.deadline <= now) {
      if (c.shut) {
        ::close(c.dup);
        it = conns_.erase(it);
        continue;
      }
      // The library sees the end of the stream and closes its side.
      ::shutdown(c.dup, SHUT_RDWR);
      c.shut = true;
      c.deadline = now + kCloseGrace;
    }
    next = std::min(next, c.deadline);
    ++it;
  }
  return next;
}

base::Result<std::unique_ptr<Listener>> Listener::Start(std::string_view addr, Handler handler, Limits limits) {
  if (limits.max_connections <= 0 || limits.deadline.count() <= 0 || limits.idle_seconds == 0) {
    return base::Errorf("listen on %s: the connection limit, deadline and idle time must be positive", addr);
  }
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
      last = base::Errorf("listen on %s: %s", addr, base::ErrnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0) break;
    last = base::Errorf("listen on %s: %s", addr, base::ErrnoText(errno));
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
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto server = std::make_unique<Server>(fd, std::move(handler), limits);
  if (base::Error err = server->Start()) return base::Errorf("listen on %s: %v", addr, err);
  return std::unique_ptr<Listener>(new Listener(bound_port, std::move(server)));
}

Listener::Listener(int port, std::unique_ptr<Server> server) : port_(port), server_(std::move(server)) {}

Listener::~Listener() = default;

}  // namespace metrics::listener
