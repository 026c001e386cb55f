// Request signing of the log service's HTTP API (version 1, HMAC-SHA1) and
// the digests and texts it is built from. Used by the producer to sign each
// attempt and by the local sink to check what it receives. Pure functions,
// thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sls {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the signature covers. `headers` may hold every request header: only
// those named x-log-* or x-acs-* (any case) are signed. `query` holds the URL
// parameters, unescaped, in any order.
struct SignInput {
  std::string_view verb;
  std::string_view content_md5;   // empty without a body
  std::string_view content_type;  // empty without a body
  std::string_view date;          // the exact Date header text
  HeaderList headers;
  std::string_view path;
  HeaderList query;
};

// MD5 of `body` as 32 upper-case hex digits (the Content-MD5 header).
std::string ContentMd5(std::string_view body);
// Lower-case hex MD5 of `data`.
std::string Md5Hex(std::string_view data);
// base64(HMAC-SHA1(secret, message)), 28 characters.
std::string HmacSha1Base64(std::string_view secret, std::string_view message);

// Signed x-log-/x-acs- headers: names lower-cased, values trimmed, sorted by
// name, "name:value" joined by LF.
std::string CanonicalHeaders(const HeaderList& headers);
// The path, then "?" and the parameters as key=value sorted by key, joined by "&".
std::string CanonicalResource(std::string_view path, const HeaderList& query);
// The five lines and the resource, joined by LF, no LF at the end.
std::string StringToSign(const SignInput& in);
// The signature of `in` with `secret`.
std::string Sign(std::string_view secret, const SignInput& in);
// The Authorization header value, "LOG <key id>:<signature>".
std::string AuthorizationValue(std::string_view access_key_id, std::string_view signature);

// RFC 1123 date in GMT with English names: "Mon, 09 Nov 2015 06:03:03 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);
// Parses an HttpDate text; false when it is not one.
bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point* out);

}  // namespace sls
