// The requester through which the client sends every request to the
// configuration service. `request` returns the body of a 200 answer; 304
// (nothing changed) and 404 (no release yet) give no body and no error; any
// other status is an error wrapping ErrStatus() whose code is the status and
// whose text names the URL's path (never its query); a transport failure or
// time-out is an error of class kConnection. An empty body means "nothing to
// do" to every caller. Safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/requester.h"

namespace corvel {

// Wrapped by every error of an answer with a failing status.
const base::Error& ErrStatus();

// The status of an answer that failed, or 0 for an error of another kind.
inline int FailedStatus(const base::Error& err) { return err.Is(ErrStatus()) ? err.code() : 0; }

// The path of a URL and its query as they go on the request line: all from
// the first '/' after "scheme://host"; "/" when there is none.
std::string_view pathWithQuery(std::string_view url);
// The access-key signature of a request:
// base64(HMAC-SHA1(secret, timestamp + "\n" + path_with_query)).
std::string signature(std::string_view secret, std::string_view timestamp, std::string_view path_with_query);
// The headers of a signed request at `now_ms` (milliseconds since the epoch):
// "Authorization: Apollo <appId>:<signature>" and "Timestamp: <now_ms>".
http::HeaderList signedHeaders(std::string_view app_id, std::string_view secret, std::string_view url, int64_t now_ms);

class requester {
 public:
  virtual ~requester() = default;
  virtual base::Result<std::string> request(const std::string& url) = 0;
};

// Who signs the requests: with an empty secret nothing is signed and no
// header is added.
struct AccessKey {
  std::string app_id;
  std::string secret;
};

// One HTTP client with a whole-request time-out. `abort` (optional) ends a
// request in flight with an error; owners use it when they are destroyed.
class httprequester : public requester {
 public:
  // A 200 body longer than `max_body_bytes` is an error.
  httprequester(std::chrono::milliseconds timeout, std::stop_token abort = {}, size_t max_body_bytes = 64u << 20,
                AccessKey key = {});
  base::Result<std::string> request(const std::string& url) override;

 private:
  http::Requester client_;
  std::stop_token abort_;
  AccessKey key_;
};

}  // namespace corvel
