// One sender's HTTP connection for POST requests (the log service's
// PutLogs): a libcurl easy handle that is reused between requests, so its
// connection stays open. Not thread-safe: each sending worker owns one.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef void CURL;

namespace http {

// Request headers, in order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  bool transport_ok = false;    // a response was read
  std::string transport_error;  // why not, when !transport_ok
  long status = 0;
  std::string body;
  std::string request_id;  // x-log-requestid
};

class HttpSender {
 public:
  // `abort` is polled during a transfer; when it turns true the transfer
  // ends with a transport error.
  explicit HttpSender(const std::atomic<bool>* abort);
  ~HttpSender();
  HttpSender(const HttpSender&) = delete;
  HttpSender& operator=(const HttpSender&) = delete;

  // POSTs `body` to `url` with `headers` ("Host" among them overrides the
  // URL's host). Certificates are verified for https.
  HttpResult Post(const std::string& url, const HeaderList& headers, std::string_view body,
                  std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout);

 private:
  CURL* curl_ = nullptr;
  const std::atomic<bool>* abort_;
};

// Makes libcurl's process-wide state once, for the requester and the
// sender alike; safe to call from any thread.
void GlobalInitCurl();

}  // namespace http
