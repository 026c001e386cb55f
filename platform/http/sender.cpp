/*
 * Sends POST requests over one reused libcurl easy handle and reports each outcome as an
 * HttpResult instead of throwing. Post sets the handle up anew each time and lets the callbacks
 * write the body and the request id straight into the result, while a progress callback polls the
 * abort flag. GlobalInitCurl is shared with the requester and must run before a handle is made.
 */
#include "platform/http/sender.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace http {
namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Matches the name in any letter case, which works only while kName itself is lower case.
// "X-Log-Requestid: 5F3A\r\n" leaves "5F3A" in the result; a later line of that name replaces the
// earlier one.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "x-log-requestid:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      // tolower is undefined for negative values, which a plain char may hold.
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      static_cast<std::string*>(user)->assign(v);
    }
  }
  return size * n;
}

// A non-zero return makes libcurl end the transfer. Relaxed order is enough, as the flag announces
// no other data; a null flag means the transfer cannot be aborted.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort != nullptr && abort->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

void GlobalInitCurl() {
  static std::once_flag once;
  // Threads arriving during the first call wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flag is borrowed and must outlive the sender. A failed curl_easy_init is reported by Post.
HttpSender::HttpSender(const std::atomic<bool>* abort) : abort_(abort) {
  GlobalInitCurl();
  curl_ = curl_easy_init();
}

HttpSender::~HttpSender() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

HttpResult HttpSender::Post(const std::string& url, const HeaderList& headers, std::string_view body,
                            std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout) {
  HttpResult r;
  if (curl_ == nullptr) {
    r.transport_error = "curl_easy_init failed";
    return r;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = name;
    line.append(": ").append(value);
    // libcurl copies the string, so `line` may go at the end of each round.
    list = curl_slist_append(list, line.c_str());
  }
  // Never wait for "100 Continue".
  list = curl_slist_append(list, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl_;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The body is neither copied nor NUL-terminated, so its size is given and the caller's buffer
  // must last until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.request_id);
  // Without this libcurl would not call OnProgress and the abort flag would go unread.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status goes to the caller.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  CURLcode rc = curl_easy_perform(h);
  // The handle reads the list during the transfer, so it is freed only now, before either return.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    r.transport_error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return r;
  }
  // Means only that a response arrived: a 500 sets it too, so callers must also check the status.
  r.transport_ok = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace http
