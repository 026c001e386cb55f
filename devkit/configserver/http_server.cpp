#include "devkit/configserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

namespace configserver {
namespace {

// Compares without regard to ASCII case, as header names need. The casts matter because tolower is
// undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Finds a word inside a longer header value, such as "chunked" in "gzip, chunked".
bool ContainsFold(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualFold(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// send may take only part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a write
// to a closed peer into an error return; without it SIGPIPE would end the process by default.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false on end of stream, error or idle time-out.
bool ReadMore(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    // Only an interrupted call is retried. The receive time-out set on the socket also arrives as
    // a negative result and ends the read.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// kClosed ends the connection without a reply; kBad is first answered with Reader::bad_status.
enum class ReadStatus { kOk, kClosed, kBad };

struct Reader {
  int fd;
  std::string& buf;
  const HttpServerOptions& options;
  int bad_status = 400;

  ReadStatus Bad(int status) {
    bad_status = status;
    return ReadStatus::kBad;
  }

  // One CRLF-ended line (without the CRLF) from the buffer, reading as needed.
  bool Line(std::string* line, size_t limit) {
    size_t pos;
    while ((pos = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > limit || !ReadMore(fd, buf)) return false;
    }
    line->assign(buf, 0, pos);
    buf.erase(0, pos + 2);
    return true;
  }

  // Appends to *out rather than replacing it, which is how the chunks of a body add up.
  bool Bytes(std::string* out, size_t n) {
    while (buf.size() < n) {
      if (!ReadMore(fd, buf)) return false;
    }
    out->append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  ReadStatus Read(HttpRequest* req) {
    size_t end;
    for (;;) {
      while (buf.rfind("\r\n", 0) == 0) buf.erase(0, 2);  // stray blank lines between requests
      end = buf.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (buf.size() > options.max_header_bytes) return Bad(431);
      if (!ReadMore(fd, buf)) return ReadStatus::kClosed;
    }
    if (end > options.max_header_bytes) return Bad(431);
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    size_t line_end = head.find("\r\n");
    std::string_view first = std::string_view(head).substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) return Bad(400);
    req->method = std::string(first.substr(0, sp1));
    req->target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    req->version = std::string(first.substr(sp2 + 1));
    if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0") return Bad(400);

    std::string_view rest =
        line_end == std::string::npos ? std::string_view() : std::string_view(head).substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return Bad(400);
      req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }

    std::string_view t = req->target;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
      size_t slash = t.find('/', t.find("//") + 2);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    size_t q = t.find('?');
    req->path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req->query = std::string(t.substr(q + 1));

    if (EqualFold(req->Header("Expect"), "100-continue")) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (ContainsFold(req->Header("Transfer-Encoding"), "chunked")) return Chunked(req);
    std::string_view cl = req->Header("Content-Length");
    if (cl.empty()) return ReadStatus::kOk;
    size_t n = 0;
    for (char c : cl) {
      if (c < '0' || c > '9') return Bad(400);
      if (n > options.max_body_bytes) return Bad(413);
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > options.max_body_bytes) return Bad(413);
    if (!Bytes(&req->body, n)) return ReadStatus::kClosed;
    return ReadStatus::kOk;
  }

  // Appends chunks to the body until one of size 0. The size is hexadecimal and ends at the first
  // other character, so "1a;x=1" means 16 + 10 = 26 bytes.
  ReadStatus Chunked(HttpRequest* req) {
    for (;;) {
      std::string line;
      if (!Line(&line, 1024)) return ReadStatus::kClosed;
      size_t size = 0;
      size_t digits = 0;
      for (char c : line) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else break;  // chunk extensions follow
        if (size > options.max_body_bytes) return Bad(413);
        size = size * 16 + static_cast<size_t>(v);
        ++digits;
      }
      if (digits == 0) return Bad(400);
      // Bounds the sum of all chunks, before this chunk is read into memory.
      if (req->body.size() + size > options.max_body_bytes) return Bad(413);
      if (size == 0) {
        // Trailers are dropped, but must be consumed or they would be taken for the start of the
        // next request.
        do {  // trailers up to the blank line
          if (!Line(&line, options.max_header_bytes)) return ReadStatus::kClosed;
        } while (!line.empty());
        return ReadStatus::kOk;
      }
      std::string crlf;
      // Each chunk's data is followed by its own CRLF, which is not part of the body.
      if (!Bytes(&req->body, size) || !Bytes(&crlf, 2)) return ReadStatus::kClosed;
      if (crlf != "\r\n") return Bad(400);
    }
  }
};

std::string Serialize(const HttpResponse& r, bool head_only, bool closing) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  for (const auto& [k, v] : r.headers) {
    // Both headers are written below from the real body size and the decision to close; a second
    // copy from the handler could contradict them.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // HTTP gives these statuses no body, so a client would read any bytes sent here as the start of
  // the next response.
  const bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!no_body) out += base::Sprintf("Content-Length: %d\r\n", r.body.size());
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  // The reply to HEAD still states the length of the body it leaves out.
  if (!no_body && !head_only) out += r.body;
  return out;
}

}  // namespace

// The first matching header wins. A missing header and an empty one look the same, and the view is
// valid only as long as the request's headers are unchanged.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// "%5B" becomes 5 * 16 + 11 = 91, "[". A "%" without two hex digits after it is kept as it stands,
// so "100%" is unchanged.
std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at "&" and "=" before unescaping, so an escaped "%26" stays inside its value. Of a
// repeated key the first value is kept; a key without "=" gets an empty value.
std::map<std::string, std::string> HttpRequest::Params() const {
  std::map<std::string, std::string> out;
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = Unescape(pair.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// One accepted connection. The stop source is shared because the watch thread keeps its own
// reference while polling.
struct HttpServer::Conn {
  int fd = -1;
  std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
  std::atomic<bool> done{false};
  // Declared last and so destroyed first: its destructor joins Serve while the members Serve uses
  // still exist.
  std::jthread thread;
};

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  port_ = options_.port;
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::address() const { return base::Sprintf("%s:%d", options_.host, port_.load()); }

size_t HttpServer::connections() const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  // Ended connections stay in the list until the accept loop removes them, so they are left out of
  // the count.
  for (const auto& c : conns_) n += c->done ? 0 : 1;
  return n;
}

// Called with mu_ held, by Start and by the accept loop. With port 0 the system picks one, and
// storing it in port_ makes every later call bind the same port.
base::Error HttpServer::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return base::Errorf("listen: %q is not an IPv4 address", options_.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // The message is built before close, which could overwrite errno.
    base::Error err = base::Errorf("listen %s:%d: %s", options_.host, port_.load(), std::strerror(errno));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return {};
}

base::Error HttpServer::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return base::Error::New("http server: already started");
  // A failed Listen leaves started_ false, so Start can be tried again.
  if (base::Error err = Listen()) return err;
  accept_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  started_ = true;
  accept_thread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  watch_thread_ = std::jthread([this](std::stop_token st) { WatchLoop(st); });
  return {};
}

// Adds to the eventfd's counter, which stays readable until drained; a wake sent before the loop
// reaches poll is therefore not lost.
void HttpServer::Wake(int fd) {
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

// The order matters: connections are told to stop, then the accept thread is joined so that no new
// one can appear, then the connection threads, and last the watcher, which they use through Watch.
// The eventfds are closed only when no thread is left to use them.
void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    for (auto& c : conns_) {
      c->stop->request_stop();
      // shutdown ends a recv or send blocked in Serve; closing the socket is left to Serve.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    cv_.notify_all();
  }
  Wake(accept_wake_);
  accept_thread_.request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Taken out under the lock but joined outside it, because Serve needs mu_ to finish.
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
  watch_thread_.request_stop();
  Wake(watch_wake_);
  if (watch_thread_.joinable()) watch_thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(accept_wake_);
  ::close(watch_wake_);
  accept_wake_ = watch_wake_ = -1;
  // Stopped: a later Start listens again, on the same port.
  started_ = stopping_ = false;
  want_refusing_ = refusing_ = false;
}

// Accepts connections, removes ended ones and switches the listening socket for SetRefusing. While
// it runs only this thread replaces that socket, so the copy in lfd stays valid after the lock is
// released.
void HttpServer::AcceptLoop(std::stop_token st) {
  for (;;) {
    int lfd;
    {
      std::lock_guard<std::mutex> l(mu_);
      lfd = listen_fd_;
    }
    pollfd fds[2] = {{accept_wake_, POLLIN, 0}, {lfd, POLLIN, 0}};
    int n = ::poll(fds, lfd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(accept_wake_, &v, sizeof v);
    }
    std::list<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_ || st.stop_requested()) break;
      if (want_refusing_ != refusing_) {
        if (want_refusing_) {
          ::close(listen_fd_);
          listen_fd_ = -1;
          refusing_ = true;
        } else if ((refuse_error_ = Listen())) {
          // Listening failed, so the wish is turned back to refusing; both flags then agree and
          // SetRefusing wakes and returns the error.
          want_refusing_ = true;
        } else {
          refusing_ = false;
        }
        cv_.notify_all();
        continue;  // the listening socket changed
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          // The iterator moves on before its node is spliced out. The threads are joined after the
          // lock is released.
          finished.splice(finished.end(), conns_, it++);
        } else {
          ++it;
        }
      }
    }
    finished.clear();  // joins the ended connection threads
    if (lfd < 0 || !(fds[1].revents & POLLIN)) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    // Checked again because Stop may have begun during accept. Connections over the limit are
    // closed without a reply.
    if (stopping_ || conns_.size() >= options_.max_connections) {
      ::close(cfd);
      continue;
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. An idle
    // time-out of 0 would mean waiting without limit.
    tv.tv_sec = options_.idle_timeout.count() / 1000;
    tv.tv_usec = (options_.idle_timeout.count() % 1000) * 1000;
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    accepted_++;
    auto c = std::make_unique<Conn>();
    c->fd = cfd;
    Conn* raw = c.get();
    // The raw pointer stays valid when the unique_ptr moves into the list. mu_ is held until the
    // connection is listed, so Stop cannot miss it.
    c->thread = std::jthread([this, raw] { Serve(raw); });
    conns_.push_back(std::move(c));
  }
}

void HttpServer::Watch(Conn* c, bool on) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (on) {
      // The watcher polls a duplicate because Serve may close its own descriptor, and the number
      // could be reused while poll still waits on it.
      int dup = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return;
      watched_[c] = Watched{dup, c->stop, false};
    } else {
      auto it = watched_.find(c);
      if (it == watched_.end()) return;
      it->second.gone = true;  // the watcher closes its dup outside poll()
    }
  }
  Wake(watch_wake_);
}

// Rebuilds its poll set each round, so Watch has to wake it for a change to count.
void HttpServer::WatchLoop(std::stop_token st) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<std::stop_source>> stops;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second.gone) {
          ::close(it->second.fd);
          it = watched_.erase(it);
          continue;
        }
        // A connection already stopped is left out: its hang-up condition persists, and poll would
        // return at once again and again.
        if (!it->second.stop->stop_requested()) {
          fds.push_back(pollfd{it->second.fd, POLLRDHUP, 0});
          stops.push_back(it->second.stop);
        }
        ++it;
      }
    }
    // The wake descriptor goes last, so fds[i] and stops[i] belong together for every index before
    // it.
    fds.push_back(pollfd{watch_wake_, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (st.stop_requested()) break;
    if (n < 0) continue;
    if (fds.back().revents & POLLIN) {
      uint64_t v;
      (void)!::read(watch_wake_, &v, sizeof v);
    }
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      // Done without mu_, because request_stop runs registered stop callbacks on this thread; the
      // shared pointers in stops keep the sources alive.
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) stops[i]->request_stop();
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [c, w] : watched_) ::close(w.fd);
  watched_.clear();
}

// Uses up one count of the earliest queued fault whose prefix fits; an empty prefix fits every
// path. After FailNext(2, 503, "/configs") two matching requests fail and the third reaches the
// handler.
bool HttpServer::TakeFault(const std::string& path, Fault* out) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->remaining > 0 && path.rfind(it->prefix, 0) == 0) {
      *out = *it;
      if (--it->remaining == 0) faults_.erase(it);
      return true;
    }
  }
  return false;
}

void HttpServer::FailNext(int n, int status, std::string path_prefix) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.push_back(Fault{Fault::kFail, n, status, {}, std::move(path_prefix)});
}

void HttpServer::DropNext(int n, std::string path_prefix) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.push_back(Fault{Fault::kDrop, n, 0, {}, std::move(path_prefix)});
}

void HttpServer::HangNext(int n, std::chrono::milliseconds d, std::string path_prefix) {
  std::lock_guard<std::mutex> l(mu_);
  faults_.push_back(Fault{Fault::kHang, n, 0, std::min(d, options_.max_hang), std::move(path_prefix)});
}

void HttpServer::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

// The accept thread does the switch, since it may be polling the socket; this call waits until it
// is done or the server stops. Connections already open are not affected.
base::Error HttpServer::SetRefusing(bool refusing) {
  std::unique_lock<std::mutex> l(mu_);
  if (!started_ || stopping_) return base::Error::New("http server: not running");
  want_refusing_ = refusing;
  refuse_error_ = {};
  Wake(accept_wake_);
  cv_.wait(l, [&] { return refusing_ == want_refusing_ || stopping_; });
  return refuse_error_;
}

void HttpServer::Serve(Conn* c) {
  // Outlives the single request, so bytes already read of the next one are not lost.
  std::string buf;
  for (;;) {
    HttpRequest req;
    Reader reader{c->fd, buf, options_};
    ReadStatus rs = reader.Read(&req);
    if (rs == ReadStatus::kClosed) break;
    if (rs == ReadStatus::kBad) {
      HttpResponse bad{reader.bad_status, {{"Content-Type", "text/plain"}}, Reason(reader.bad_status)};
      // Always closes afterwards: after a malformed request it is unknown where the next one
      // begins.
      SendAll(c->fd, Serialize(bad, false, true));
      break;
    }
    requests_++;
    // HTTP/1.1 stays open unless the client says "close"; HTTP/1.0 closes unless it says
    // "keep-alive".
    bool keep = req.version == "HTTP/1.1" ? !EqualFold(req.Header("Connection"), "close")
                                          : EqualFold(req.Header("Connection"), "keep-alive");
    HttpResponse resp;
    Fault f;
    if (TakeFault(req.path, &f)) {
      if (f.kind == Fault::kDrop) break;
      if (f.kind == Fault::kHang) {
        Watch(c, true);
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(mu);
        // Nothing notifies this local condition variable, so the wait ends when the hang time
        // passes or when stop is requested by the watcher or Stop. Either way the connection then
        // closes without an answer.
        cv.wait_for(l, c->stop->get_token(), f.hang, [] { return false; });
        l.unlock();
        Watch(c, false);
        break;
      }
      resp = HttpResponse{f.status, {{"Content-Type", "text/plain"}}, "injected failure\n"};
    } else {
      // Watching is needed only while the handler runs; at other times this thread's own recv or
      // send notices that the client has gone.
      Watch(c, true);
      try {
        resp = handler_(req, c->stop->get_token());
      } catch (const std::exception& e) {
        resp = HttpResponse{500, {{"Content-Type", "text/plain"}}, std::string("handler failed: ") + e.what()};
      }
      Watch(c, false);
    }
    // After a stop request the client is gone or the server is stopping, so the handler's answer
    // is discarded.
    if (resp.drop || c->stop->stop_requested()) break;
    bool closing = !keep || resp.close;
    if (!SendAll(c->fd, Serialize(resp, req.method == "HEAD", closing)) || closing) break;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    // Cleared under the same lock as the close, so Stop cannot shut down a descriptor number that
    // has since been reused.
    c->fd = -1;
  }
  // Set after the last use of mu_, since the accept loop may join this thread from here on; the
  // wake makes it do so without waiting for a new connection.
  c->done = true;
  Wake(accept_wake_);
}

}  // namespace configserver
