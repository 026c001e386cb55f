/*
 * Turns an endpoint setting into an Endpoint, builds request URLs and Host values from it, and
 * maps hash keys to bucket starts. ParseEndpoint strips the scheme and trailing slashes, rejects
 * leftover URL parts and leaves the port rules to SplitHostPort. HostHeader and Url then work from
 * the stored authority, so the port and IPv6 brackets survive as written. AdjustHashKey is
 * independent of the endpoint and keeps no state.
 */
#include "platform/sls/endpoint.h"

#include <arpa/inet.h>

#include <cctype>

#include "platform/base/format.h"
#include "platform/base/hostport.h"
#include "platform/sls/signature.h"

namespace sls {
namespace {

// `prefix` must already be lower case, since only `s` is folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Tries IPv4, then IPv6; 16 bytes hold either binary form. Brackets must be gone, as inet_pton
// does not accept them.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string Endpoint::HostHeader(std::string_view project) const {
  std::string h(project);
  h.push_back('.');
  h.append(authority);
  return h;
}

std::string Endpoint::Url(std::string_view project, std::string_view path_and_query) const {
  std::string url = https ? "https://" : "http://";
  if (direct) {
    url.append(authority);
  } else {
    url.append(HostHeader(project));
  }
  url.append(path_and_query);
  return url;
}

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view rest = text;
  if (StartsWithNoCase(rest, "https://")) {
    ep.https = true;
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return base::Errorf("log service endpoint %q: unknown scheme", text);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return base::Errorf("log service endpoint %q: no host", text);
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || std::isspace(static_cast<unsigned char>(c)) ||
        std::iscntrl(static_cast<unsigned char>(c))) {
      return base::Errorf("log service endpoint %q: only a host and a port are allowed", text);
    }
  }
  ep.authority = std::string(rest);

  base::HostPortOptions rules;  // port optional, host required, one colon at most
  auto hp = base::SplitHostPort(rest, rules);
  if (hp.err) return base::Errorf("log service endpoint %q: %s", text, hp.err.text());
  ep.host = std::move(hp.value.host);
  // The parsed host has lost its brackets, so the bracketed form is recognised from `rest`;
  // without this test "[nothost]:80" could pass as a plain name.
  if (rest.front() == '[' && !IsIpAddress(ep.host)) {
    return base::Errorf("log service endpoint %q: bad IPv6 address", text);
  }
  std::string lower = ep.host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ep.direct = lower == "localhost" || IsIpAddress(ep.host);
  return ep;
}

std::string AdjustHashKey(std::string_view key, int buckets) {
  std::string hex;
  if (IsHex32(key)) {
    hex = std::string(key);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else {
    hex = Md5Hex(key);
  }
  if (buckets <= 1) return hex;
  int bits = 0;
  while ((1 << bits) < buckets) ++bits;
  // The slice start keeps the top `bits` bits of the key (at most 8, the
  // first two hex digits) and zeroes everything after them.
  unsigned first = static_cast<unsigned>(std::stoul(hex.substr(0, 2), nullptr, 16));
  // With 64 buckets, bits is 6 and the mask 0xFC, so a key starting 17 moves to 14; with 256 the
  // mask is 0xFF and the first byte stays.
  unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
  char lead[3];
  std::snprintf(lead, sizeof lead, "%02x", first & mask);
  return std::string(lead) + std::string(30, '0');
}

}  // namespace sls
