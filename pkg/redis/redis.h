// The service's Redis clients. Init builds a client from the given settings,
// proves that the server answers with a PING and, on success, files it in one
// of two process-wide slots: the default slot (no name) or the "redis8" slot.
// A failed Init leaves both slots as they were. Slots are only ever replaced,
// never cleared; clients live until the process ends.
//
// Thread safety: Init calls run one after the other under an exclusive
// initialisation lock (a slow server delays a concurrent Init by as long).
// Default(), Redis8() and Client methods may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"

struct redisContext;

namespace redis {

// Settings a client is made from.
struct Options {
  std::string addr;                           // host:port ("[v6addr]:port" for IPv6)
  std::string password;                       // sent with AUTH on every new connection when set
  int64_t db = 0;                             // SELECTed on every new connection when above 0
  int pool_size = 0;                          // most connections kept; <= 0: 10 per CPU
  std::chrono::milliseconds read_timeout{0};  // <= 0: 3 seconds
  std::chrono::milliseconds dial_timeout{0};  // <= 0: 5 seconds
  // How long a caller waits for a free connection when all are busy;
  // <= 0: the read time-out plus one second.
  std::chrono::milliseconds pool_timeout{0};
};

// A Redis client holding its own pool of connections. Creating it does not
// connect; a connection is opened (and prepared with AUTH and SELECT) when a
// command needs one and none is idle. A connection that failed is dropped.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The settings in force (defaults filled in).
  const Options& options() const { return options_; }

  // Sends one command (each argument sent as it stands, binary-safe) and
  // waits for the reply. An error reply of the server is an error whose text
  // is the server's. The reply is returned in its text form (integers in
  // decimal, nil and arrays as empty text).
  base::Result<std::string> Do(const std::vector<std::string>& args);

  // Connections currently open (idle or in use).
  int OpenConnections() const;

 private:
  base::Result<redisContext*> Acquire() EXCLUDES(mu_);
  void Release(redisContext* c, bool healthy) EXCLUDES(mu_);
  base::Result<redisContext*> Dial();

  const Options options_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<redisContext*> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
};

// Makes a client (read time-out timeout_seconds), sends "ping" and files it:
// in the default slot for empty `names`, in "redis8" when names[0] is exactly
// that, nowhere otherwise. A failed PING's error is returned unchanged and
// nothing is filed. Logs nothing.
base::Error Init(const std::string& addr, const std::string& password, int64_t db, int64_t pool_size,
                 int64_t timeout_seconds, const std::vector<std::string>& names = {});

// The client in the default slot / the "redis8" slot; null while empty.
std::shared_ptr<Client> Default();
std::shared_ptr<Client> Redis8();

}  // namespace redis
