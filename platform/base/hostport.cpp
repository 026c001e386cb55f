/*
 * Splits an address in two stages: it first finds where the port starts, from the brackets or the
 * last colon, then checks the port and fills gaps from the options. Until the final copy, host and
 * port are views into the caller's text or options.
 */
#include "platform/base/hostport.h"

#include "platform/base/number.h"

namespace base {

Result<HostPort> SplitHostPort(std::string_view text, const HostPortOptions& options) {
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']'");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::New("unexpected text after ']'");
      port = rest.substr(1);
      has_port = true;
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // For "::1:6379", kSplitAtLast gives "::1" and 6379, while kBareIpv6 discards the colon, so
    // the split below is skipped and the whole text stays the host.
    if (text.find(':') != colon) {
      switch (options.many_colons) {
        case HostPortOptions::ManyColons::kBareIpv6: colon = std::string_view::npos; break;
        case HostPortOptions::ManyColons::kSplitAtLast: break;
        case HostPortOptions::ManyColons::kInvalid: return Error::New("invalid port");
      }
    }
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      has_port = true;
    }
  }

  HostPort out;
  if (has_port) {
    // Port errors come before host errors: ":0" without a default host reports "invalid port".
    if (port.empty()) return Error::New("empty port");
    uint64_t v = 0;
    if (!ParseInt(port, &v, IntOptions{.sign = false}) || v == 0 || v > 65535) return Error::New("invalid port");
    out.port = static_cast<unsigned>(v);
  } else if (options.port_required) {
    return Error::New("no port");
  } else {
    out.port = options.default_port;
  }
  if (host.empty()) {
    if (options.default_host.empty()) return Error::New("no host");
    host = options.default_host;
  }
  out.host = std::string(host);
  return out;
}

}  // namespace base
