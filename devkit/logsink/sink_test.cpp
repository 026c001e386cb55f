/*
 * Drives a running sink through real HTTP and checks both its answers and its records. Request
 * compresses, digests and signs a LogGroup as a client would, posts it with libcurl and returns a
 * Reply. Its hooks alter the body or headers after signing, which is how the tampering cases are
 * made. The sink records a request before its answer goes out, so tests read the counts right
 * after Send without waiting.
 */
#include "devkit/logsink/sink.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <functional>

#include "platform/sls/log_group.h"
#include "platform/sls/signature.h"

namespace logsink {
namespace {

using namespace std::chrono_literals;

struct Reply {
  long status = 0;  // 0: no answer
  std::string body;
};

size_t Collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// One hand-built PutLogs request; the test mutates fields before Send.
struct Request {
  std::string host = "proj.127.0.0.1";
  std::string path = "/logstores/store/shards/lb";
  std::string query;
  std::string raw;               // the LogGroup
  std::string compress = "lz4";  // "lz4", "deflate" or "" (none)
  std::string key_id = "id";
  std::string secret = "secret";
  std::string date = sls::HttpDate(std::chrono::system_clock::now());
  std::function<void(std::string& body)> corrupt_body;         // after signing
  std::function<void(sls::HeaderList& headers)> edit_headers;  // after signing

  // The order is fixed: compress, digest the compressed bytes, sign, then apply the hooks. A
  // change made earlier would be covered by the digest and signature and would no longer count as
  // tampering. A compress value such as "zstd" leaves the body uncompressed but is still named in
  // the header.
  Reply Send(int port) const {
    std::string body = raw;
    if (compress == "lz4") {
      body.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
      body.resize(static_cast<size_t>(
          LZ4_compress_default(raw.data(), body.data(), static_cast<int>(raw.size()), static_cast<int>(body.size()))));
    } else if (compress == "deflate") {
      uLongf n = compressBound(static_cast<uLong>(raw.size()));
      body.resize(n);
      compress2(reinterpret_cast<Bytef*>(body.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
      body.resize(n);
    }
    std::string md5 = sls::ContentMd5(body);
    sls::HeaderList headers = {{"Content-Type", "application/x-protobuf"},
                               {"Content-MD5", md5},
                               {"Date", date},
                               {"x-log-apiversion", "0.6.0"},
                               {"x-log-signaturemethod", "hmac-sha1"},
                               {"x-log-bodyrawsize", std::to_string(raw.size())}};
    if (!compress.empty()) headers.emplace_back("x-log-compresstype", compress);
    sls::HeaderList q;
    // Drops the leading "key=", so a query set here must be that single parameter: "key=xyz" is
    // signed as ("key", "xyz").
    if (!query.empty()) q.emplace_back("key", query.substr(4));
    sls::SignInput in{"POST", md5, "application/x-protobuf", date, headers, path, q};
    headers.emplace_back("Authorization", sls::AuthorizationValue(key_id, sls::Sign(secret, in)));
    headers.emplace_back("Host", host);
    if (corrupt_body) corrupt_body(body);
    if (edit_headers) edit_headers(headers);

    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // An empty value makes libcurl leave out its Expect header, so a large body is sent without
    // first waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path + (query.empty() ? "" : "?" + query);
    Reply r;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl does not copy this buffer, so body must live until the transfer ends. The explicit
    // size is needed because compressed data may contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // When the sink drops the connection the transfer fails and status keeps its 0, which the
    // tests compare against.
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
  }
};

// Log i has the time 1700000000 + i and the contents n = i plus a key with an empty value, so
// entries can be told apart and empty values are exercised. Topic and source are written once, in
// the tail, because they belong to the group.
std::string GroupOf(int logs, std::string_view topic = "topic", std::string_view source = "10.0.0.1") {
  std::string raw;
  for (int i = 0; i < logs; ++i) {
    std::string value = std::to_string(i);
    sls::LogContent c[] = {{"n", value}, {"empty", ""}};
    sls::AppendLogField(raw, 1700000000 + static_cast<uint32_t>(i), c);
  }
  sls::AppendGroupTail(raw, topic, source);
  return raw;
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SinkOptions o;
    o.access_key_id = "id";
    o.access_key_secret = "secret";
    auto s = Sink::Start(o);
    ASSERT_FALSE(s.err) << s.err.text();
    sink_ = std::move(s.value);
  }
  Reply Send(const Request& r) { return r.Send(sink_->port()); }
  std::unique_ptr<Sink> sink_;
};

TEST_F(SinkTest, AcceptsEveryBodyEncodingAndKeepsTheEntries) {
  for (const char* compress : {"lz4", "deflate", ""}) {
    SCOPED_TRACE(compress);
    Request r;
    r.compress = compress;
    r.raw = GroupOf(2);
    Reply rep = Send(r);
    EXPECT_EQ(rep.status, 200) << rep.body;
  }
  Request routed;
  routed.path = "/logstores/store/shards/route";
  routed.query = "key=14d2f850ad6ea48e46e4547edbbb27e0";
  routed.raw = GroupOf(1);
  EXPECT_EQ(Send(routed).status, 200);

  // Three encodings with two logs each plus one routed log make 7. Entries are kept in arrival
  // order, so e[1] is the second log of the lz4 request, with n = "1" and time 1700000001.
  ASSERT_EQ(sink_->entry_count(), 7);
  std::vector<SinkEntry> e = sink_->entries();
  EXPECT_EQ(e[1].project, "proj");
  EXPECT_EQ(e[1].logstore, "store");
  EXPECT_EQ(e[1].topic, "topic");
  EXPECT_EQ(e[1].source, "10.0.0.1");
  EXPECT_EQ(e[1].time, 1700000001u);
  EXPECT_EQ(e[1].contents, (std::vector<std::pair<std::string, std::string>>{{"n", "1"}, {"empty", ""}}));
  EXPECT_EQ(Sink::ToJson(e[1]),
            R"({"contents":[["n","1"],["empty",""]],"logstore":"store","project":"proj","source":"10.0.0.1",)"
            R"("time":1700000001,"topic":"topic"})");
  std::string lines = sink_->EntriesAsJsonLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 7);
}

// One length-delimited protobuf field of wire type 2 (short lengths only).
std::string Field(int number, std::string_view bytes) {
  // The tag byte is the field number shifted left by three, plus wire type 2: field 1 gives 0x0a
  // and field 6 gives 0x32. One byte each for tag and length limits this to field numbers up to 15
  // and lengths up to 127.
  std::string out(1, static_cast<char>(number << 3 | 2));
  out += static_cast<char>(bytes.size());
  out += bytes;
  return out;
}

// Contents and tags that repeat a key show in the JSON lines exactly as sent:
// every pair, in the order received, in the line printed per entry and in
// the GET /entries view.
TEST_F(SinkTest, JsonLinesKeepRepeatedKeysAndTheirOrder) {
  Request r;
  sls::LogContent c[] = {{"uid", "7"}, {"room", "a"}, {"uid", "8"}, {"room", "a"}, {"b", "x"}};
  sls::AppendLogField(r.raw, 1700000000, c);
  // Field 6 of the group holds one tag as a nested message, with the key in field 1 and the value
  // in field 2. Here each nested message is 6 + 6 = 12 bytes long.
  r.raw += Field(6, Field(1, "zone") + Field(2, "east"));
  r.raw += Field(6, Field(1, "zone") + Field(2, "west"));
  sls::AppendGroupTail(r.raw, "topic", "src");
  Reply rep = Send(r);
  ASSERT_EQ(rep.status, 200) << rep.body;

  // nlohmann::json sorts object keys, so "tags" lands between "source" and "time" whatever the
  // order in ToJson, while the pair lists keep the order sent.
  const std::string want =
      R"({"contents":[["uid","7"],["room","a"],["uid","8"],["room","a"],["b","x"]],"logstore":"store",)"
      R"("project":"proj","source":"src","tags":[["zone","east"],["zone","west"]],"time":1700000000,)"
      R"("topic":"topic"})";
  std::vector<SinkEntry> e = sink_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Sink::ToJson(e[0]), want);

  CURL* h = curl_easy_init();
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(sink_->port()) + "/entries";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_cleanup(h);
  EXPECT_EQ(body, want + "\n");
}

TEST_F(SinkTest, RefusesMalformedRequests) {
  // Each case starts from a valid request and breaks one thing. Fields changed by edit itself go
  // into the signature, so those requests get as far as the check they aim at; edit_headers and
  // corrupt_body act after signing.
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    long status;
    const char* code;
  } cases[] = {
      {"wrong secret", [](Request& r) { r.secret = "other"; }, 401, "SignatureNotMatch"},
      {"unknown key id", [](Request& r) { r.key_id = "nobody"; }, 401, "Unauthorized"},
      {"body changed after signing", [](Request& r) { r.corrupt_body = [](std::string& b) { b.back() ^= 1; }; }, 401,
       "SignatureNotMatch"},
      {"signed header changed",
       [](Request& r) { r.edit_headers = [](sls::HeaderList& h) { h.emplace_back("x-log-hashkey", "00"); }; }, 401,
       "SignatureNotMatch"},
      {"raw size wrong",
       [](Request& r) {
         r.edit_headers = [](sls::HeaderList& h) {
           for (auto& [k, v] : h) {
             // One more than the true size would also fail decompression, but the signature is
             // checked first and answers 401.
             if (k == "x-log-bodyrawsize") v = std::to_string(std::stoi(v) + 1);
           }
         };
       },
       401, "SignatureNotMatch"},  // the raw size is signed
      {"other content type",
       [](Request& r) { r.edit_headers = [](sls::HeaderList& h) { h[0].second = "text/plain"; }; }, 415,
       "InvalidContentType"},
      {"unknown compression", [](Request& r) { r.compress = "zstd"; }, 400, "InvalidCompressType"},
      {"not a LogGroup", [](Request& r) { r.raw = "\x0a\x05\x08"; }, 400, "PostBodyInvalid"},
      {"log without contents",
       [](Request& r) {
         r.raw.clear();
         sls::AppendLogField(r.raw, 1, {});
       },
       400, "PostBodyInvalid"},
      {"too many logs", [](Request& r) { r.raw = GroupOf(4097); }, 400, "PostBodyTooLarge"},
      {"old date", [](Request& r) { r.date = "Mon, 09 Nov 2015 06:03:03 GMT"; }, 400, "RequestTimeTooSkewed"},
      {"bad date", [](Request& r) { r.date = "yesterday"; }, 400, "InvalidDateFormat"},
      {"bad route key",
       [](Request& r) {
         r.path = "/logstores/store/shards/route";
         r.query = "key=xyz";
       },
       400, "InvalidQueryString"},
      {"other path", [](Request& r) { r.path = "/logstores/store/index"; }, 404, "NotFound"},
      {"no project in host", [](Request& r) { r.host = "localhost"; }, 404, "ProjectNotExist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.raw = GroupOf(1);
    c.edit(r);
    Reply rep = Send(r);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    EXPECT_NE(rep.body.find(c.code), std::string::npos) << rep.body;
  }
  EXPECT_EQ(sink_->entry_count(), 0);
}

TEST_F(SinkTest, AnswersScriptedFailuresInOrderThenStores) {
  sink_->Script({Failure::k500, Failure::k503, Failure::kQuota403, Failure::k429, Failure::k400, Failure::k404,
                 Failure::kCloseConnection});
  Request r;
  r.raw = GroupOf(1);
  std::vector<long> got;
  // The seven scripted failures use up the first seven sends; the eighth finds the script empty
  // and is stored. The 0 in the expected list is the closed connection, which is recorded as well,
  // hence eight requests but one entry.
  for (int i = 0; i < 8; ++i) got.push_back(Send(r).status);
  EXPECT_EQ(got, (std::vector<long>{500, 503, 403, 429, 400, 404, 0, 200}));
  EXPECT_EQ(sink_->entry_count(), 1);
  std::vector<SinkRequest> reqs = sink_->requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[2].error_code, "WriteQuotaExceed");
  EXPECT_TRUE(reqs[6].scripted);
  EXPECT_FALSE(reqs[7].scripted);
}

// An outage answers every request until it ends; scripted failures still
// come first. The same body sent again shows the same Content-MD5.
TEST_F(SinkTest, OutageAnswersEveryRequestUntilItEnds) {
  sink_->SetOutage(Failure::k500);
  // Queued after the outage began, yet taken first: the sends give 400, then 500 twice from the
  // outage, and 200 once it is lifted.
  sink_->Script({Failure::k400});
  Request r;
  r.raw = GroupOf(1);
  std::vector<long> got;
  for (int i = 0; i < 3; ++i) got.push_back(Send(r).status);
  sink_->SetOutage(std::nullopt);
  got.push_back(Send(r).status);
  EXPECT_EQ(got, (std::vector<long>{400, 500, 500, 200}));
  EXPECT_EQ(sink_->entry_count(), 1);
  std::vector<SinkRequest> reqs = sink_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[1].scripted);
  EXPECT_EQ(reqs[1].error_code, "InternalServerError");
  EXPECT_FALSE(reqs[3].scripted);
  // Without this the loop below would also pass if all the digests were empty. The digest depends
  // on the body alone and is recorded before a failure is chosen, so the four requests share it.
  EXPECT_FALSE(reqs[0].content_md5.empty());
  for (const SinkRequest& q : reqs) EXPECT_EQ(q.content_md5, reqs[0].content_md5);
}

}  // namespace
}  // namespace logsink
