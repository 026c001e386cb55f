/*
 * Runs Redis commands over hiredis through a bounded pool of connections. Do borrows a connection
 * from Acquire, which reuses an idle one or dials a new one, passes it to Exchange and hands it
 * back through Release. The pool's state is idle_ and open_, both under mu_, while dialling and
 * talking to the server happen without that lock. Init proves a new client with a ping before it
 * publishes it in a slot, so readers of the slots wait only for a short pointer copy or swap.
 */
#include "pkg/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "platform/base/hostport.h"

namespace redis {

namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{3000};
constexpr std::chrono::milliseconds kDefaultDialTimeout{5000};

Options WithDefaults(Options o) {
  if (o.pool_size <= 0) {
    // hardware_concurrency may return 0 when the count is unknown; that counts as one CPU and
    // gives a pool of 10, while 8 CPUs give 80.
    unsigned cpus = std::thread::hardware_concurrency();
    o.pool_size = 10 * static_cast<int>(cpus == 0 ? 1 : cpus);
  }
  if (o.read_timeout.count() <= 0) o.read_timeout = kDefaultReadTimeout;
  if (o.dial_timeout.count() <= 0) o.dial_timeout = kDefaultDialTimeout;
  // Must come after the read time-out has its default: with neither set, this gives 3000 ms + 1 s
  // = 4000 ms.
  if (o.pool_timeout.count() <= 0) o.pool_timeout = o.read_timeout + std::chrono::seconds(1);
  return o;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder below a second goes here in microseconds: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Splits "host:port" / "[v6]:port" at the last colon; the port is required.
bool SplitAddr(const std::string& addr, std::string* host, int* port) {
  base::HostPortOptions rules;
  rules.port_required = true;
  rules.default_host = "127.0.0.1";
  rules.many_colons = base::HostPortOptions::ManyColons::kSplitAtLast;
  auto hp = base::SplitHostPort(addr, rules);
  if (hp.err) return false;
  *host = std::move(hp.value.host);
  *port = static_cast<int>(hp.value.port);
  return true;
}

// The error of a failed exchange on `c`, in the form the callers print.
base::Error ContextError(const redisContext* c, const std::string& addr) {
  // hiredis keeps only the text of errno; a socket time-out shows as EAGAIN.
  if (c->err == REDIS_ERR_IO && c->errstr == base::ErrnoText(EAGAIN)) {
    return base::Error::New("read tcp " + addr + ": i/o timeout");
  }
  return base::Error::New(std::string(c->errstr));
}

// Sends one command on `c`. `io_failed` tells the connection is unusable.
base::Result<std::string> Exchange(redisContext* c, const std::string& addr, const std::vector<std::string>& args,
                                   bool* io_failed) {
  // The pointers borrow the bytes of args, which must outlive the call. Lengths travel separately,
  // so an argument may contain zero bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  *io_failed = false;
  void* raw = redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
  // A null reply means that the context itself has failed; hiredis does not allow such a context
  // to be used again.
  if (raw == nullptr) {
    *io_failed = true;
    return ContextError(c, addr);
  }
  auto* reply = static_cast<redisReply*>(raw);
  base::Result<std::string> out;
  switch (reply->type) {
    // An error reply is still a complete exchange, so io_failed stays false and the connection can
    // serve the next command.
    case REDIS_REPLY_ERROR: out.err = base::Error::New(std::string(reply->str, reply->len)); break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: out.value.assign(reply->str, reply->len); break;
    case REDIS_REPLY_INTEGER: out.value = std::to_string(reply->integer); break;
    default: break;
  }
  freeReplyObject(reply);
  return out;
}

// The slots and the lock that serialises every Init.
base::Mutex init_mu;
base::Mutex slot_mu ACQUIRED_AFTER(init_mu);  // guards the two references for readers outside Init
std::shared_ptr<Client> default_slot GUARDED_BY(slot_mu);
std::shared_ptr<Client> redis8_slot GUARDED_BY(slot_mu);

}  // namespace

Client::Client(Options options) : options_(WithDefaults(std::move(options))) {}

Client::~Client() {
  // Frees idle connections only. One that is lent out is not in idle_, so no Do may still be
  // running when the client is destroyed.
  for (redisContext* c : idle_) redisFree(c);
}

int Client::OpenConnections() const {
  base::MutexLock l(&mu_);
  return open_;
}

base::Result<redisContext*> Client::Dial() {
  std::string host;
  int port = 0;
  if (!SplitAddr(options_.addr, &host, &port)) {
    return base::Error::New("dial tcp " + options_.addr + ": address is not host:port");
  }
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.dial_timeout));
  if (c == nullptr) return base::Error::New("dial tcp " + options_.addr + ": out of memory");
  // A failed connect can still return a context. Its errstr lives inside that context, so the text
  // is copied before redisFree.
  if (c->err != 0) {
    base::Error e = base::Error::New("dial tcp " + options_.addr + ": " + c->errstr);
    redisFree(c);
    return e;
  }
  // Set before AUTH and SELECT, so the read time-out also limits the wait for their replies.
  if (redisSetTimeout(c, ToTimeval(options_.read_timeout)) != REDIS_OK) {
    base::Error e = base::Error::New("dial tcp " + options_.addr + ": " + c->errstr);
    redisFree(c);
    return e;
  }
  bool io_failed = false;
  if (!options_.password.empty()) {
    auto r = Exchange(c, options_.addr, {"AUTH", options_.password}, &io_failed);
    if (r.err) {
      redisFree(c);
      return r.err;
    }
  }
  // A new connection starts in database 0, so only higher numbers need a SELECT. It follows AUTH
  // because a password-protected server refuses commands before that.
  if (options_.db > 0) {
    auto r = Exchange(c, options_.addr, {"SELECT", std::to_string(options_.db)}, &io_failed);
    if (r.err) {
      redisFree(c);
      return r.err;
    }
  }
  return c;
}

base::Result<redisContext*> Client::Acquire() {
  {
    base::MutexLock l(&mu_);
    bool ok = cv_.WaitFor(&mu_, options_.pool_timeout,
                          [this]() REQUIRES(mu_) { return !idle_.empty() || open_ < options_.pool_size; });
    if (!ok) return base::Error::New("redis: connection pool timeout");
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    ++open_;  // reserve the place before dialling without the lock
  }
  auto r = Dial();
  // Gives back the reserved place and wakes a waiter, which may now dial itself. Without this each
  // failed dial would shrink the pool for good.
  if (r.err) {
    base::MutexLock l(&mu_);
    --open_;
    cv_.Signal();
  }
  return r;
}

void Client::Release(redisContext* c, bool healthy) {
  base::MutexLock l(&mu_);
  if (healthy) {
    idle_.push_back(c);
  } else {
    redisFree(c);
    --open_;
  }
  // Either outcome lets one waiter go on: it finds an idle connection or room to open one.
  cv_.Signal();
}

base::Result<std::string> Client::Do(const std::vector<std::string>& args) {
  if (args.empty()) return base::Error::New("redis: empty command");
  auto conn = Acquire();
  if (conn.err) return conn.err;
  bool io_failed = false;
  auto r = Exchange(conn.value, options_.addr, args, &io_failed);
  // Judged by io_failed, not by r.err: a command the server rejects does not cost the pool its
  // connection.
  Release(conn.value, !io_failed);
  return r;
}

base::Error Init(const std::string& addr, const std::string& password, int64_t db, int64_t pool_size,
                 int64_t timeout_seconds, const std::vector<std::string>& names) {
  base::MutexLock lock(&init_mu);
  Options o;
  o.addr = addr;
  o.password = password;
  o.db = db;
  // Sizes outside 1 to 1048575 become 0, which selects the default size; the check also keeps the
  // narrowing to int from changing the value.
  o.pool_size = pool_size > 0 && pool_size < (1 << 20) ? static_cast<int>(pool_size) : 0;
  // A time-out beyond a day is treated as a day, so the conversion cannot overflow.
  constexpr int64_t kMaxSeconds = int64_t{24} * 3600;
  o.read_timeout = std::chrono::seconds(timeout_seconds > kMaxSeconds ? kMaxSeconds : timeout_seconds);
  auto client = std::make_shared<Client>(std::move(o));
  // The first command makes the client dial, so address, password and database are tested here
  // too. slot_mu is not yet held, so a slow server does not block Default() or Redis8().
  auto pong = client->Do({"ping"});
  if (pong.err) return pong.err;
  base::MutexLock l(&slot_mu);
  // Replacing a slot drops only its own reference; callers still holding the earlier client keep
  // it alive.
  if (names.empty()) {
    default_slot = std::move(client);
  } else if (names.front() == "redis8") {
    redis8_slot = std::move(client);
  }
  return {};
}

std::shared_ptr<Client> Default() {
  base::MutexLock l(&slot_mu);
  return default_slot;
}

std::shared_ptr<Client> Redis8() {
  base::MutexLock l(&slot_mu);
  return redis8_slot;
}

}  // namespace redis
