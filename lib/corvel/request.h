// The requester through which the client sends every request to the
// configuration service. `request` returns the body of a 200 answer; any
// other status (304, 404, 500, ...) is read to its end, dropped, and gives
// no body and no error; a transport failure or time-out is an error. An
// empty body means "nothing to do" to every caller. Safe from several
// threads.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/base/error.h"
#include "platform/http/requester.h"

namespace corvel {

class requester {
 public:
  virtual ~requester() = default;
  virtual base::Result<std::string> request(const std::string& url) = 0;
};

// One HTTP client with a whole-request time-out. `abort` (optional) ends a
// request in flight with an error; owners use it when they are destroyed.
class httprequester : public requester {
 public:
  // A 200 body longer than `max_body_bytes` is an error.
  httprequester(std::chrono::milliseconds timeout, std::stop_token abort = {}, size_t max_body_bytes = 64u << 20);
  base::Result<std::string> request(const std::string& url) override;

 private:
  http::Requester client_;
  std::stop_token abort_;
};

}  // namespace corvel
