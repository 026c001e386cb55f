/*
 * Runs SplitHostPort over one table of texts, each paired with the rule set to apply and the
 * wanted host and port or error text. Three small functions build the rule sets, and a single loop
 * calls the one named in the row and compares the outcome. The same text can appear under several
 * rule sets, which shows how the options alone change the result.
 */
#include "platform/base/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using Many = HostPortOptions::ManyColons;

// The three rule sets the service's callers use.
HostPortOptions MysqlRules() {  // a MySQL host: 3306 and 127.0.0.1 by default
  HostPortOptions o;
  o.default_port = 3306;
  // default_host is a view, so it needs text that outlives the options; a string literal does.
  o.default_host = "127.0.0.1";
  // Several colons make the whole text a host, so "fe80::1:3306" keeps its last group and gets the
  // default port.
  o.many_colons = Many::kBareIpv6;
  return o;
}
HostPortOptions RedisRules() {  // a Redis address: the port is required
  HostPortOptions o;
  o.port_required = true;
  o.default_host = "127.0.0.1";
  // Here the last colon always starts the port: "::1:6379" gives "::1" and 6379.
  o.many_colons = Many::kSplitAtLast;
  return o;
}
// With the plain defaults a missing port becomes 0, a missing host is an error, and several
// unbracketed colons are an invalid port.
HostPortOptions EndpointRules() { return HostPortOptions{}; }  // a log-service endpoint

// A null host selects the error check, and `port` is then ignored. For a row that should succeed,
// `error` is not read.
struct Row {
  const char* rules;
  HostPortOptions (*options)();
  std::string text;
  const char* host;  // null: an error is wanted, `error` its text
  unsigned port;
  const char* error;
};

TEST(SplitHostPort, EveryRuleOfEveryCallerInOneTable) {
  const Row rows[] = {
      // host, port, default port
      {"mysql", MysqlRules, "db.local", "db.local", 3306, nullptr},
      {"mysql", MysqlRules, "db.local:3307", "db.local", 3307, nullptr},
      {"redis", RedisRules, "cache:6379", "cache", 6379, nullptr},
      {"redis", RedisRules, "cache", nullptr, 0, "no port"},
      {"endpoint", EndpointRules, "log.example.com", "log.example.com", 0, nullptr},
      {"endpoint", EndpointRules, "log.example.com:8080", "log.example.com", 8080, nullptr},
      // brackets
      {"mysql", MysqlRules, "[::1]:3310", "::1", 3310, nullptr},
      {"mysql", MysqlRules, "[::1]", "::1", 3306, nullptr},
      {"redis", RedisRules, "[::1]:6380", "::1", 6380, nullptr},
      {"redis", RedisRules, "[::1]", nullptr, 0, "no port"},
      {"endpoint", EndpointRules, "[::1]:443", "::1", 443, nullptr},
      {"mysql", MysqlRules, "[::1", nullptr, 0, "missing ']'"},
      {"endpoint", EndpointRules, "[::1]x", nullptr, 0, "unexpected text after ']'"},
      {"mysql", MysqlRules, "[::1]:", nullptr, 0, "empty port"},
      // several colons without brackets
      {"mysql", MysqlRules, "::1", "::1", 3306, nullptr},
      {"mysql", MysqlRules, "fe80::1:3306", "fe80::1:3306", 3306, nullptr},
      {"redis", RedisRules, "::1:6379", "::1", 6379, nullptr},
      {"endpoint", EndpointRules, "a:b:80", nullptr, 0, "invalid port"},
      // the host left out
      {"mysql", MysqlRules, "", "127.0.0.1", 3306, nullptr},
      {"mysql", MysqlRules, ":3307", "127.0.0.1", 3307, nullptr},
      {"redis", RedisRules, ":6379", "127.0.0.1", 6379, nullptr},
      {"redis", RedisRules, "[]:6379", "127.0.0.1", 6379, nullptr},
      {"endpoint", EndpointRules, ":80", nullptr, 0, "no host"},
      {"endpoint", EndpointRules, "", nullptr, 0, "no host"},
      // ports: 1 to 65535 in ASCII digits
      {"mysql", MysqlRules, "h:", nullptr, 0, "empty port"},
      {"redis", RedisRules, "h:", nullptr, 0, "empty port"},
      {"mysql", MysqlRules, "h:65535", "h", 65535, nullptr},
      {"mysql", MysqlRules, "h:65536", nullptr, 0, "invalid port"},
      {"redis", RedisRules, "h:0", nullptr, 0, "invalid port"},
      {"endpoint", EndpointRules, "h:8a", nullptr, 0, "invalid port"},
      {"redis", RedisRules, "h:+80", nullptr, 0, "invalid port"},
      {"mysql", MysqlRules, "h:-1", nullptr, 0, "invalid port"},
      {"redis", RedisRules, "h:99999999999999999999", nullptr, 0, "invalid port"},
      {"mysql", MysqlRules, "h: 80", nullptr, 0, "invalid port"},
  };
  for (const Row& r : rows) {
    // Adds the rule set and the input to a failure message, since the checks below are shared by
    // all rows.
    SCOPED_TRACE(std::string(r.rules) + " \"" + r.text + "\"");
    Result<HostPort> got = SplitHostPort(r.text, r.options());
    if (r.host == nullptr) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.text(), r.error);
      // Skips the value checks, as an error row has no wanted value.
      continue;
    }
    // An unexpected error ends the whole test here, while a wrong host or port is recorded and the
    // loop goes on.
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value.host, r.host);
    EXPECT_EQ(got.value.port, r.port);
  }
}

}  // namespace
}  // namespace base
