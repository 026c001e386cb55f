// Small helpers of the client: URL query-component escaping and the host's
// first non-loopback IPv4 address.
#pragma once

#include <string>
#include <string_view>

struct sockaddr;
struct ifaddrs;

namespace corvel {

// Letters, digits and - _ . ~ stay; a blank becomes +; every other byte
// becomes % and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// The dotted-decimal text of the first interface address that has a network
// mask, is not a loopback address and has an IPv4 form; empty text when the
// listing fails or none qualifies. Evaluated anew on every call.
std::string getLocalIP();
// The same choice over a given interface address list (the system's, or a
// test's).
std::string firstIP4(const struct ifaddrs* list);

// The IPv4 form of an interface address (IPv4, or IPv6 mapping an IPv4
// address), or empty text.
std::string toIP4(const struct sockaddr* addr);

}  // namespace corvel
