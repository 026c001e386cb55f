// HTTP GET requester over libcurl. One Requester holds a pool of easy
// handles: a request takes a free handle (or makes one) and gives it back,
// so connections are kept alive and reused between requests, and several
// threads may send at once. The time-out covers the whole exchange
// (resolving, connecting, sending, waiting, reading the body). Redirects are
// followed (at most 10). Proxies come from the environment (HTTP_PROXY /
// http_proxy, HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy), read when the
// Requester is made; loopback hosts are never proxied.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/http/sender.h"

namespace http {

struct Options {
  // Whole-request time-out; zero means none.
  std::chrono::milliseconds timeout{0};
  // A 200 body longer than this ends the request with an error.
  size_t max_body_bytes = 64u << 20;
};

struct Response {
  long status = 0;
  // The body of a 200 answer; for any other status the body is read to its
  // end and dropped, and this stays empty.
  std::string body;
};

class Requester {
 public:
  explicit Requester(Options options);
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Sends GET `url` with `headers` and none of its own. A failed exchange
  // (unresolvable host, refused connection, time-out, body too long, or
  // `abort` requested) is an error; any HTTP status is a response.
  base::Result<Response> Get(const std::string& url, std::stop_token abort = {}, const HeaderList& headers = {}) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> Take() const EXCLUDES(mu_);
  void Give(std::unique_ptr<Handle> h) const EXCLUDES(mu_);

  Options options_;
  std::string http_proxy_, https_proxy_, no_proxy_;
  mutable base::Mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> free_ GUARDED_BY(mu_);
};

}  // namespace http

namespace http {
// Sentinels the errors of Get wrap (test with err.Is(...)).
const base::Error& ErrTimeout();
const base::Error& ErrBodyTooLarge();
const base::Error& ErrAborted();
}  // namespace http
