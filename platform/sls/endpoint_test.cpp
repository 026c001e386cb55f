/*
 * Runs ParseEndpoint, Endpoint's two builders and AdjustHashKey against tables of inputs and
 * expected results. The loops name the current input with SCOPED_TRACE, so a failure shows which
 * row caused it, and the tests share no state.
 */
#include "platform/sls/endpoint.h"

#include <gtest/gtest.h>

namespace sls {
namespace {

TEST(EndpointTest, ParsesSchemesHostsAndPorts) {
  struct Case {
    const char* text;
    bool https;
    const char* host;
    bool direct;
    const char* url;  // for project "proj", path "/p"
    const char* host_header;
  } cases[] = {
      {"cn-hangzhou.log.aliyuncs.com", false, "cn-hangzhou.log.aliyuncs.com", false,
       "http://proj.cn-hangzhou.log.aliyuncs.com/p", "proj.cn-hangzhou.log.aliyuncs.com"},
      {"https://cn-hangzhou.log.aliyuncs.com/", true, "cn-hangzhou.log.aliyuncs.com", false,
       "https://proj.cn-hangzhou.log.aliyuncs.com/p", "proj.cn-hangzhou.log.aliyuncs.com"},
      {"HTTP://Example.com:8080", false, "Example.com", false, "http://proj.Example.com:8080/p",
       "proj.Example.com:8080"},
      {"127.0.0.1:4321", false, "127.0.0.1", true, "http://127.0.0.1:4321/p", "proj.127.0.0.1:4321"},
      {"http://localhost:99", false, "localhost", true, "http://localhost:99/p", "proj.localhost:99"},
      {"https://[::1]:443", true, "::1", true, "https://[::1]:443/p", "proj.[::1]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Endpoint> r = ParseEndpoint(c.text);
    // Ends the whole test at the first row that fails to parse, because the checks below read
    // r.value.
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.https, c.https);
    EXPECT_EQ(r.value.host, c.host);
    EXPECT_EQ(r.value.direct, c.direct);
    EXPECT_EQ(r.value.Url("proj", "/p"), c.url);
    EXPECT_EQ(r.value.HostHeader("proj"), c.host_header);
  }
}

TEST(EndpointTest, RejectsMalformedEndpoints) {
  for (const char* bad : {"", "http://", "ftp://host", "host:", "host:0", "host:65536", "host:8a", "host/path",
                          "user@host", "[::1", "[nothost]:80", "ho st", ":80"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseEndpoint(bad).err);
  }
}

// With 64 buckets the top six bits survive, so first bytes 14 and 17 both give 14 and ff gives fc;
// with 2 just the top bit does, giving 80. One bucket returns the key whole.
TEST(EndpointTest, AdjustsHashKeysToBucketStarts) {
  struct Case {
    const char* key;
    int buckets;
    const char* want;
  } cases[] = {
      {"14d2f850ad6ea48e46e4547edbbb27e0", 1, "14d2f850ad6ea48e46e4547edbbb27e0"},
      {"14D2F850AD6EA48E46E4547EDBBB27E0", 64, "14000000000000000000000000000000"},
      {"17ffffffffffffffffffffffffffffff", 64, "14000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", 64, "fc000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", 256, "ff000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", 2, "80000000000000000000000000000000"},
      // Not a 32-hex key: its MD5 (900150983cd24fb0d6963f7d28e17f72) is mapped.
      {"abc", 64, "90000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(AdjustHashKey(c.key, c.buckets), c.want);
  }
}

}  // namespace
}  // namespace sls
