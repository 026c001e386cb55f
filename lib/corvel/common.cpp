/*
 * Escapes text for URL query components and finds the IPv4 address of the host. getLocalIP obtains
 * the system's interface list, firstIP4 walks it in order, and toIP4 turns each candidate into
 * text, with empty text meaning that the entry is passed over.
 */
#include "lib/corvel/common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvel {

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: 0xE4 gives the digit indexes 14 and 4, hence %E4, while a negative
  // char would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string toIP4(const struct sockaddr* addr) {
  if (addr == nullptr) return "";
  in_addr v4{};
  if (addr->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return "";
    // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in the last 4 of 16 bytes, already in
    // network order.
    std::memcpy(&v4, a6.s6_addr + 12, 4);
  } else {
    return "";
  }
  char buf[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &v4, buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string firstIP4(const struct ifaddrs* list) {
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    std::string ip = toIP4(a->ifa_addr);
    if (ip.empty() || ip.rfind("127.", 0) == 0) continue;  // no IPv4 form, or loopback
    return ip;
  }
  return "";
}

std::string getLocalIP() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found = firstIP4(list);
  // The result is a string of its own, so the list can go.
  freeifaddrs(list);
  return found;
}

}  // namespace corvel
