/*
 * Runs blocking HTTP GETs on pooled libcurl handles. Get takes a handle, resets and configures it,
 * drives it through its multi handle until it finishes, fails or is aborted, then detaches it,
 * returns it to the pool and turns the outcome into a response or an error. The libcurl callbacks
 * collect the body in a Transfer on Get's stack. The pool is the only state that changes after
 * construction, and its mutex is held just to take or give a handle, not during a transfer.
 */
#include "platform/http/requester.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/format.h"
#include "platform/http/sender.h"

namespace http {

// Function-local statics are built once, on first use, even with several threads, and do not
// depend on the initialization order of other files.
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("request timed out");
  return e;
}
const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::New("response body too large");
  return e;
}
const base::Error& ErrAborted() {
  static const base::Error e = base::Error::New("request aborted");
  return e;
}

namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // An empty upper-case variable counts as unset, so the lower-case one is tried.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// What one transfer collects. A header line starting a new response (after
// a redirect, or a 100 Continue) forgets the body of the one before.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t max_body = 0;
  // Tells our own refusal in OnBody from other write errors.
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // libcurl does not terminate the header data, hence the length check before the compare.
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) t->body.clear();
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Returning the full length counts the data as consumed, so the transfer completes and the
  // connection can be reused.
  if (status != 200) return len;  // read to the end, dropped
  // Checked before appending: with a limit of 1000, a body of exactly 1000 bytes passes and the
  // chunk that would reach 1001 ends the transfer.
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

// One easy handle on a multi handle of its own: the multi handle keeps the
// connection cache between requests, and lets an abort wake a waiting
// transfer at once (curl_multi_wakeup).
struct Requester::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Requester::Requester(Options options) : options_(options) {
  // libcurl's global state must exist before Take makes the first handle.
  GlobalInitCurl();
  http_proxy_ = Env("HTTP_PROXY", "http_proxy");
  https_proxy_ = Env("HTTPS_PROXY", "https_proxy");
  no_proxy_ = Env("NO_PROXY", "no_proxy");
}

// Defined here because destroying the pool needs the complete Handle type, which the header only
// declares.
Requester::~Requester() = default;

// A taken handle leaves the pool, so one request has it to itself. A new one is made after the
// lock is released, and may hold null pointers that Get checks.
std::unique_ptr<Requester::Handle> Requester::Take() const {
  {
    base::MutexLock l(&mu_);
    if (!free_.empty()) {
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Requester::Give(std::unique_ptr<Handle> h) const {
  base::MutexLock l(&mu_);
  free_.push_back(std::move(h));
}

base::Result<Response> Requester::Get(const std::string& url, std::stop_token abort, const HeaderList& headers) const {
  std::unique_ptr<Handle> h = Take();
  if (h->easy == nullptr || h->multi == nullptr) {
    return base::Errorf("Get %q: cannot make an HTTP handle", url);
  }
  CURL* e = h->easy;
  // Keeps the connection cache, the DNS cache and the multi binding.
  curl_easy_reset(e);

  Transfer t;
  t.easy = e;
  t.max_body = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which does not work with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Both the URL and redirect targets are limited, so a redirect cannot lead to another scheme
  // such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The list outlives the transfer; the handle's next use resets it first.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    std::string line = name;
    line.append(": ").append(value);
    curl_slist* more = curl_slist_append(header_list.get(), line.c_str());
    if (more == nullptr) {
      Give(std::move(h));
      return base::Errorf("Get %q: cannot add a header", url);
    }
    (void)header_list.release();
    // curl_slist_append returns the list's head, usually the pointer already held; without the
    // release before it, reset would free the list just extended.
    header_list.reset(more);
  }
  if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  // An explicit proxy (or "" for none) keeps libcurl from its own reading of
  // the environment, so both schemes follow the same rules.
  const bool https = url.rfind("https://", 0) == 0 || url.rfind("HTTPS://", 0) == 0;
  const std::string& proxy = https ? https_proxy_ : http_proxy_;
  if (no_proxy_ == "*") {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    std::string no_proxy = "localhost,127.0.0.0/8,::1";
    if (!no_proxy_.empty()) no_proxy = no_proxy_ + "," + no_proxy;
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  }

  CURLM* m = h->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    Give(std::move(h));
    return base::Errorf("Get %q: cannot start the request", url);
  }
  bool aborted = false;
  CURLMcode mc = CURLM_OK;
  CURLcode result = CURLE_OK;
  {
    // The scope matters: the callback's destructor waits for a running wakeup, so none can touch
    // `m` once the handle is back in the pool.
    std::stop_callback wake(abort, [m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      mc = curl_multi_perform(m, &running);
      // Completion is tested before the abort, so a transfer that has already finished keeps its
      // result.
      if (mc != CURLM_OK || running == 0) break;
      if (abort.stop_requested()) {
        aborted = true;
        break;
      }
      // 1000 ms is only an upper bound; socket activity, libcurl's own timers or a wakeup end the
      // wait sooner.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  if (!aborted && mc == CURLM_OK) {
    int queued = 0;
    // Must be read before the handle is removed, as removal discards its pending message.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Detaches the transfer, finished or not, before the handle is pooled; the next Get could not
  // add an easy handle that is still attached.
  curl_multi_remove_handle(m, e);
  Give(std::move(h));

  if (aborted) return base::Error::Wrap(ErrAborted(), base::Sprintf("Get %q: request aborted", url));
  if (mc != CURLM_OK) return base::Errorf("Get %q: %s", url, curl_multi_strerror(mc));
  if (result != CURLE_OK) {
    // The error buffer holds the more specific text but may be empty.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (t.too_large) {
      return base::Error::Wrap(ErrBodyTooLarge(),
                               base::Sprintf("Get %q: response body longer than %d bytes", url, t.max_body));
    }
    std::string text = base::Sprintf("Get %q: %s", url, detail);
    if (result == CURLE_OPERATION_TIMEDOUT) return base::Error::Wrap(ErrTimeout(), text, result);
    return base::Error::New(text, result);
  }
  Response r;
  r.status = status;
  if (status == 200) r.body = std::move(t.body);
  return r;
}

}  // namespace http
