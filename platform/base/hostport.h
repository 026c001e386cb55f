// The one parser of "host:port" texts. Callers differ in what they accept
// (a default port or none, a default host, what several colons mean); each
// rule is an option, so every caller reads addresses the same way.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

struct HostPortOptions {
  // Without a port in the text: an error when required, else default_port.
  bool port_required = false;
  unsigned default_port = 0;
  // Without a host in the text ("" or ":port", "[]"): default_host, or an
  // error when that is empty.
  std::string_view default_host;
  // An unbracketed text with more than one colon.
  enum class ManyColons {
    kBareIpv6,     // is a host (an IPv6 address) without a port
    kSplitAtLast,  // is a host and a port split at the last colon
    kInvalid,      // has an invalid port
  };
  ManyColons many_colons = ManyColons::kInvalid;
};

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"
  unsigned port = 0;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". A port is 1 to 65535
// in ASCII digits. The error says what is wrong, without the text: callers
// put it after their own name of the setting.
Result<HostPort> SplitHostPort(std::string_view text, const HostPortOptions& options);

}  // namespace base
