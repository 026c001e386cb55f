/*
 * Checks the client's small helpers: query escaping, the two request URLs, the choice of the local
 * IPv4 address and the text of change types. Most checks use fixed tables or interface lists built
 * by hand, so they do not depend on the host. Where the real address matters, the expected text
 * calls getLocalIP itself or the test is skipped.
 */
#include "lib/corvel/common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "lib/corvel/client.h"
#include "lib/corvel/poller.h"

namespace corvel {
namespace {

TEST(QueryEscapeTest, Table) {
  // Escaping works on bytes, so one three-byte UTF-8 character gives three escapes. A literal plus
  // must become %2B, because a bare plus already stands for a blank.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"worker.yaml", "worker.yaml"},
      {"/?&=#%", "%2F%3F%26%3D%23%25"},
      {"\xE4\xBA\xB2", "%E4%BA%B2"},  // upper-case hexadecimal digits
      {R"([{"namespaceName":"a","notificationId":-1}])",
       "%5B%7B%22namespaceName%22%3A%22a%22%2C%22notificationId%22%3A-1%7D%5D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

TEST(URLTest, NotificationAndConfigURLs) {
  Conf conf;
  // The blank shows that the application name is escaped both in the query and in the path.
  conf.AppID = "club worker";
  conf.Cluster = "default";
  conf.IP = "10.0.0.1:8080";
  EXPECT_EQ(notificationURL(conf, R"([{"notificationId":-1}])"),
            "http://10.0.0.1:8080/notifications/v2?appId=club+worker&cluster=default&notifications="
            "%5B%7B%22notificationId%22%3A-1%7D%5D");
  // The release key is put in unchanged; the address comes last.
  EXPECT_EQ(configURL(conf, "a b.yaml", "2024+k"),
            "http://10.0.0.1:8080/configs/club+worker/default/a+b.yaml?releaseKey=2024+k&ip=" + getLocalIP());
  // find gives the offset of the question mark, which must equal the length of everything before
  // it, so the check does not depend on the host's address.
  EXPECT_EQ(configURL(conf, "application", "").find("?releaseKey=&ip="),
            std::string("http://10.0.0.1:8080/configs/club+worker/default/application").size());
}

TEST(LocalIPTest, ANonLoopbackIPv4OrNothing) {
  std::string ip = getLocalIP();
  if (ip.empty()) GTEST_SKIP() << "the host has no non-loopback IPv4 address";
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  // rfind with position 0 matches only at the start, so this rejects a 127.x address and nothing
  // else.
  EXPECT_NE(ip.rfind("127.", 0), 0u);
}

// Interface lists built by hand: loopback, IPv6 and mask-less entries never
// qualify, so a host with only those gives empty text (and "ip=" ends the URL).
TEST(LocalIPTest, TheFirstQualifyingAddressOfTheList) {
  sockaddr_in lo{}, mask{}, v4{}, later{};
  for (auto* a : {&lo, &mask, &v4, &later}) a->sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &lo.sin_addr);
  inet_pton(AF_INET, "255.0.0.0", &mask.sin_addr);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  inet_pton(AF_INET, "10.9.9.9", &later.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  // The flags of each entry stay zero, so a loopback entry can be recognised only by its address.
  auto entry = [](ifaddrs* next, void* addr, void* netmask) {
    ifaddrs e{};
    e.ifa_next = next;
    e.ifa_addr = static_cast<sockaddr*>(addr);
    e.ifa_netmask = static_cast<sockaddr*>(netmask);
    return e;
  };

  // All entries are declared first, so they can point to one another whatever the order in which
  // they are filled.
  ifaddrs e_later{}, e_v4{}, e_nomask{}, e_v6{}, e_lo{};
  e_lo = entry(&e_v6, &lo, &mask);
  e_v6 = entry(&e_nomask, &v6, &mask);
  // This entry has the address that qualifies further down but no mask, so the missing mask alone
  // rules it out.
  e_nomask = entry(nullptr, &v4, nullptr);
  EXPECT_EQ(firstIP4(&e_lo), "");
  EXPECT_EQ(firstIP4(nullptr), "");

  e_nomask.ifa_next = &e_v4;
  e_v4 = entry(&e_later, &v4, &mask);
  e_later = entry(nullptr, &later, &mask);
  EXPECT_EQ(firstIP4(&e_lo), "10.1.2.3");
}

TEST(LocalIPTest, ToIP4) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  EXPECT_EQ(toIP4(reinterpret_cast<sockaddr*>(&v4)), "10.1.2.3");
  // A mapped address carries the IPv4 address in its last four bytes, unlike the plain IPv6
  // address below, which has no IPv4 form.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.168.0.9", &mapped.sin6_addr);
  EXPECT_EQ(toIP4(reinterpret_cast<sockaddr*>(&mapped)), "192.168.0.9");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  EXPECT_EQ(toIP4(reinterpret_cast<sockaddr*>(&v6)), "");
  EXPECT_EQ(toIP4(nullptr), "");
}

TEST(ChangeTypeTest, TextForms) {
  EXPECT_EQ(String(ChangeType::ADD), "ADD");
  EXPECT_EQ(String(ChangeType::MODIFY), "MODIFY");
  EXPECT_EQ(String(ChangeType::DELETE), "DELETE");
  // A value outside the named ones still gives a text, spelled exactly like this.
  EXPECT_EQ(String(static_cast<ChangeType>(5)), "UNKNOW");
}

}  // namespace
}  // namespace corvel
