/*
 * Sends GET requests to the configuration service and sorts the answers into a body, an empty body
 * or an error. With a secret set, request signs the URL's path and query together with the current
 * time before sending. The same path, cut at the query, names the request in an error text.
 */
#include "lib/corvel/request.h"

#include "platform/base/format.h"
#include "platform/sls/signature.h"

namespace corvel {

const base::Error& ErrStatus() {
  static const base::Error e = base::Error::New("the configuration service answered with a failing status");
  return e;
}

std::string_view pathWithQuery(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return "/";
  return url.substr(slash);
}

std::string signature(std::string_view secret, std::string_view timestamp, std::string_view path_with_query) {
  std::string message;
  message.reserve(timestamp.size() + 1 + path_with_query.size());
  message.append(timestamp).append("\n").append(path_with_query);
  return sls::HmacSha1Base64(secret, message);
}

http::HeaderList signedHeaders(std::string_view app_id, std::string_view secret, std::string_view url, int64_t now_ms) {
  std::string timestamp = std::to_string(now_ms);
  std::string auth = base::Sprintf("Apollo %s:%s", app_id, signature(secret, timestamp, pathWithQuery(url)));
  return {{"Authorization", std::move(auth)}, {"Timestamp", std::move(timestamp)}};
}

httprequester::httprequester(std::chrono::milliseconds timeout, std::stop_token abort, size_t max_body_bytes,
                             AccessKey key)
    : client_(http::Options{timeout, max_body_bytes}), abort_(std::move(abort)), key_(std::move(key)) {}

base::Result<std::string> httprequester::request(const std::string& url) {
  http::HeaderList headers;
  if (!key_.secret.empty()) {
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // This must be the URL passed to Get below, since its path and query are part of the signed
    // message.
    headers = signedHeaders(key_.app_id, key_.secret, url, now_ms);
  }
  base::Result<http::Response> r = client_.Get(url, abort_, headers);
  // An aborted request ends here too, with the same class as a time-out.
  if (r.err) return r.err.WithClass(base::FailureClass::kConnection);
  const long status = r.value.status;
  if (status == 200) return std::move(r.value.body);
  if (status == 304 || status == 404) return std::string();  // nothing changed, or no release yet
  // The path alone: no query text goes into an error.
  std::string_view path = pathWithQuery(url);
  // Without a '?', find gives npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  return base::Error::Wrap(ErrStatus(), base::Sprintf("GET %s answered %d", path, status), static_cast<int>(status));
}

}  // namespace corvel
