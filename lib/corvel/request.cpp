/*
 * Turns each GET into one of three outcomes, a transport error, the body of a 200 or an empty
 * text, so callers need not look at status codes.
 */
#include "lib/corvel/request.h"

namespace corvel {

httprequester::httprequester(std::chrono::milliseconds timeout, std::stop_token abort, size_t max_body_bytes)
    : client_(http::Options{timeout, max_body_bytes}), abort_(std::move(abort)) {}

base::Result<std::string> httprequester::request(const std::string& url) {
  base::Result<http::Response> r = client_.Get(url, abort_);
  if (r.err) return r.err;
  if (r.value.status != 200) return std::string();  // read, dropped: nothing to do
  return std::move(r.value.body);
}

}  // namespace corvel
