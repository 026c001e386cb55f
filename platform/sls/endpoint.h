// The log-service endpoint setting, parsed: an optional scheme (http:// or
// https://; plain http when none), a host and an optional port. Requests go
// to "<project>.<endpoint>"; when the host is an IP address or localhost the
// client connects to it directly and sends that name in the Host header only.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace sls {

struct Endpoint {
  bool https = false;
  std::string host;       // without brackets for IPv6
  std::string authority;  // host[:port] as written, without the scheme
  bool direct = false;    // host is an IP address or localhost

  // The Host header value for `project`: "<project>.<authority>".
  std::string HostHeader(std::string_view project) const;
  // The URL of `path_and_query` for `project`.
  std::string Url(std::string_view project, std::string_view path_and_query) const;
};

// Parses the endpoint setting; an error names what is wrong with it.
base::Result<Endpoint> ParseEndpoint(std::string_view text);

// The hash key used for a keyed write: `key` itself when it is 32 hex
// digits, else the MD5 of `key`; with `buckets` > 1 (a power of two, at most
// 256) moved to the start of its slice of the 128-bit key space, so nearby
// keys share batches. Lower-case hex.
std::string AdjustHashKey(std::string_view key, int buckets);

}  // namespace sls
