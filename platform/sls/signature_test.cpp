/*
 * Checks request signing against fixed vectors, from the body digest through the string to sign to
 * the final signature. Some tests compare the intermediate text as well as the signature, so a
 * mismatch can be traced either to the text or to the keyed hash over it. Bodies are kept as hex
 * and turned into bytes first, since the digest covers the exact bytes sent. A last test takes
 * dates in both directions and feeds the parser malformed text. The tests share no state and can
 * run in any order.
 */
#include "platform/sls/signature.h"

#include <gtest/gtest.h>

namespace sls {
namespace {

// Turns two hex digits at a time into one byte, so "0a1e" gives the bytes 0x0a and 0x1e. A single
// digit left at the end is ignored, and a pair that does not start with a hex digit makes
// std::stoi throw, which fails the test.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The worked examples published with the service's API documentation.
TEST(SignatureTest, DocumentationVectors) {
  constexpr std::string_view kSecret = "4ftL4uSMJdKBF/W8POCymaU4Tdb=";
  SignInput d1{"GET",
               "",
               "",
               "Mon, 09 Nov 2015 06:11:16 GMT",
               {{"x-log-signaturemethod", "hmac-sha1"}, {"x-log-apiversion", "0.6.0"}, {"Accept", "x"}},
               "/logstores",
               {{"size", "1000"}, {"logstoreName", ""}, {"offset", "0"}}};
  // The two empty lines after GET are the empty MD5 and content type: they keep their place in the
  // text. Accept is left out because of its name, and a parameter without a value still appears as
  // "logstoreName=".
  EXPECT_EQ(StringToSign(d1),
            "GET\n\n\nMon, 09 Nov 2015 06:11:16 GMT\nx-log-apiversion:0.6.0\nx-log-signaturemethod:hmac-sha1\n"
            "/logstores?logstoreName=&offset=0&size=1000");
  EXPECT_EQ(Sign(kSecret, d1), "jEOBLNCq7i08s+z0Q7/S1NbjTAF=");

  // The mixed-case name and the blank before lz4 must be normalized before signing, and
  // Content-Length must be left out, or the signature differs.
  SignInput d2{"POST",
               "1DD45FA4A70A9300CC9FE7305AF2C494",
               "application/x-protobuf",
               "Mon, 09 Nov 2015 06:03:03 GMT",
               {{"X-Log-CompressType", " lz4"},
                {"x-log-bodyrawsize", "50"},
                {"x-log-apiversion", "0.6.0"},
                {"x-log-signaturemethod", "hmac-sha1"},
                {"Content-Length", "52"}},
               "/logstores/test-logstore",
               {}};
  EXPECT_EQ(Sign(kSecret, d2), "XWGOJPXx6E8zvzbLjKReOnQch2t=");
}

// End-to-end PutLogs vectors: body as sent -> Content-MD5 -> signature.
TEST(SignatureTest, PutLogsVectors) {
  const std::string lz4 =
      FromHex("f0060a1e0890ee80b20512160a07546573744b6579120b0900f006436f6e74656e741a00220a31302e31302e31302e31");
  const std::string zlib =
      FromHex("789ce392e398f0ae6113ab9018177b486a7189776aa5103788e19c9f57929a5722c5a0c46568a007450040da0ca4");
  // The uncompressed message, 46 bytes long. The LZ4 block above expands to the same bytes: 21
  // literals, 4 copied from 9 bytes back, 21 more literals.
  const std::string raw =
      FromHex("0a1e0890ee80b20512160a07546573744b6579120b54657374436f6e74656e741a00220a31302e31302e31302e31");
  // One request and its expected results. B changes the path and query of A, C and D the body
  // encoding, and E adds a token to A, which must change the signature.
  struct Case {
    const char* name;
    std::string body;
    const char* compress;  // empty: no header
    const char* path;
    HeaderList query;
    const char* token;  // empty: no header
    const char* md5;
    const char* signature;
  } cases[] = {
      {"A",
       lz4,
       "lz4",
       "/logstores/test-logstore/shards/lb",
       {},
       "",
       "342C010536EEC7AD9ECB18E415F862D3",
       "KWy0rUwvpmb/2o4CMsaC3GD7cLa="},
      {"B",
       lz4,
       "lz4",
       "/logstores/test-logstore/shards/route",
       {{"key", "14d2f850ad6ea48e46e4547edbbb27e0"}},
       "",
       "342C010536EEC7AD9ECB18E415F862D3",
       "R9x9unMSLngdGckg6jBRja5ByzE="},
      {"C",
       zlib,
       "deflate",
       "/logstores/test-logstore/shards/lb",
       {},
       "",
       "C85A322524207F4EEC997180D8B07ED5",
       "+7pzt9LlVrL+CbgBnXST7MOKUOg="},
      {"D",
       raw,
       "",
       "/logstores/test-logstore/shards/lb",
       {},
       "",
       "55EF42ABF6C79C6B209A4231E3EFA16A",
       "1mR4y15Hyn3Ux85cDT5Pcc+kfN4="},
      {"E",
       lz4,
       "lz4",
       "/logstores/test-logstore/shards/lb",
       {},
       "testToken",
       "342C010536EEC7AD9ECB18E415F862D3",
       "i6kP+aMdusSfjDuZ/C4GFN8pkE0="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A named variable because SignInput holds only views: the digest text must outlive the Sign
    // call below.
    std::string md5 = ContentMd5(c.body);
    EXPECT_EQ(md5, c.md5);
    // The raw size is that of the uncompressed message, so it is 46 for the compressed cases too.
    HeaderList headers = {
        {"x-log-apiversion", "0.6.0"}, {"x-log-signaturemethod", "hmac-sha1"}, {"x-log-bodyrawsize", "46"}};
    // An empty entry leaves the header out altogether. Sending it with an empty value would add a
    // "name:" line to the signed text.
    if (*c.compress) headers.emplace_back("x-log-compresstype", c.compress);
    if (*c.token) headers.emplace_back("x-acs-security-token", c.token);
    SignInput in{"POST", md5, "application/x-protobuf", "Mon, 09 Nov 2015 06:03:03 GMT", headers, c.path, c.query};
    EXPECT_EQ(Sign("testAccessKeySecret", in), c.signature);
  }
}

// Uses the input of case A above, with the headers in another order and an unsigned Host added, so
// the text shown here is the one behind that case's signature.
TEST(SignatureTest, StringToSignOfCaseAByteForByte) {
  SignInput in{"POST",
               "342C010536EEC7AD9ECB18E415F862D3",
               "application/x-protobuf",
               "Mon, 09 Nov 2015 06:03:03 GMT",
               {{"x-log-compresstype", "lz4"},
                {"x-log-signaturemethod", "hmac-sha1"},
                {"x-log-bodyrawsize", "46"},
                {"x-log-apiversion", "0.6.0"},
                {"Host", "p.example.com"}},
               "/logstores/test-logstore/shards/lb",
               {}};
  EXPECT_EQ(StringToSign(in),
            "POST\n342C010536EEC7AD9ECB18E415F862D3\napplication/x-protobuf\nMon, 09 Nov 2015 06:03:03 GMT\n"
            "x-log-apiversion:0.6.0\nx-log-bodyrawsize:46\nx-log-compresstype:lz4\nx-log-signaturemethod:hmac-sha1\n"
            "/logstores/test-logstore/shards/lb");
  EXPECT_EQ(AuthorizationValue("testAccessKeyId", "KWy0rUwvpmb/2o4CMsaC3GD7cLa="),
            "LOG testAccessKeyId:KWy0rUwvpmb/2o4CMsaC3GD7cLa=");
}

TEST(SignatureTest, HttpDate) {
  using namespace std::chrono;
  // 2015-11-09 06:03:03 UTC, and a single-digit day to show the padding.
  system_clock::time_point t = system_clock::from_time_t(1447048983);
  EXPECT_EQ(HttpDate(t), "Mon, 09 Nov 2015 06:03:03 GMT");
  EXPECT_EQ(HttpDate(system_clock::from_time_t(1262509200)), "Sun, 03 Jan 2010 09:00:00 GMT");
  system_clock::time_point back;
  // Stops the test on failure, since comparing the parsed time would then mean nothing.
  ASSERT_TRUE(ParseHttpDate("Mon, 09 Nov 2015 06:03:03 GMT", &back));
  EXPECT_EQ(back, t);
  // In order: empty text, no zone, an unknown month, no comma after the weekday, and extra text
  // after a complete date.
  for (const char* bad : {"", "Mon, 09 Nov 2015 06:03:03", "Mon, 09 Foo 2015 06:03:03 GMT",
                          "Mon 09 Nov 2015 06:03:03 GMT", "Mon, 09 Nov 2015 06:03:03 GMT x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHttpDate(bad, &back));
  }
}

}  // namespace
}  // namespace sls
