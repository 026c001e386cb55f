/*
 * Exercises the configuration server end to end: tests put files in a temporary directory or call
 * its publish methods, then send real requests and check status, JSON body, ids and release keys.
 * The fixture owns the directory and the server, and a test calls Start itself, so files written
 * before that are found by the first scan and later ones reach the server through its watcher.
 * Tests that need a poll to be held, or a file change to be noticed, wait on the server's counters
 * instead of sleeping. The parser test and the access-key test stand apart from the fixture, the
 * latter with a server of its own and a frozen clock.
 */
#include "devkit/configserver/config_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/http/requester.h"
#include "platform/sls/signature.h"

namespace configserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Percent-encodes all but the unreserved URL characters, so JSON can travel as one query value: a
// double quote becomes %22. The unsigned char matters, since a negative char is undefined for
// isalnum and would print as more than two hex digits.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

class ConfigServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs a writable array rather than a literal; dir_
    // copies the result before the array goes out of scope.
    char tmpl[] = "/tmp/configserver-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server goes first: its destructor joins the watcher, so the directory isn't deleted
    // under a running one.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Must run before Get or any use of server_, which is null until then. The hold is short by
  // default so that a poll expected to end in 304 doesn't slow the test; tests that must not see
  // it expire pass 30s.
  void Start(std::chrono::milliseconds hold = 200ms, size_t max_held = 512) {
    Options o;
    o.dir = dir_;
    o.hold = hold;
    o.max_held = max_held;
    server_ = std::make_unique<ConfigServer>(o);
    // A failed assertion here returns from this helper only; the calling test still goes on to its
    // next line.
    ASSERT_FALSE(server_->Start());
  }
  void Write(const std::string& name, const std::string& text) {
    std::string tmp = dir_ + "/.tmp-" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename. The rename then swaps the complete text in, and the final name never shows a
    // half-written file.
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, dir_ + "/" + name);  // as editors save
  }
  // Only a transport failure counts as an error here; a 404 or 503 comes back as a normal response
  // for the test to check. Tests that expect the connection to fail use a Requester directly. The
  // timeout must outlast the server's hold when a 304 is expected.
  http::Response Get(const std::string& path_and_query, std::chrono::milliseconds timeout = 5s) {
    http::Requester r(http::Options{timeout});
    base::Result<http::Response> res = r.Get("http://" + server_->address() + path_and_query);
    EXPECT_FALSE(res.err) << res.err.text();
    return res.value;
  }
  // Only the JSON is escaped; app goes in as given, so it must already be fit for a URL.
  std::string Poll(const json& entries, const std::string& app = "roomsub") {
    return "/notifications/v2?appId=" + app + "&cluster=default&notifications=" + Escape(entries.dump());
  }

  std::string dir_;
  std::unique_ptr<ConfigServer> server_;
};

TEST(PropertiesTest, Parse) {
  // Edge cases covered: spaces at the end of a value stay, an escaped "=" belongs to the key, a
  // continued line loses its indentation (so "x " and "y" join as "x y"), a carriage return before
  // the newline is dropped, and a key with no separator or final newline gets an empty value.
  auto p = ParseProperties(
      "# comment\n! also\n  a=1\nb : two words \nc three\nd\\=e=f\nlong = x \\\n    y\nu=\\u4e2d\\t\nempty=\r\nlast");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"a", "1"},
                                                   {"b", "two words "},
                                                   {"c", "three"},
                                                   {"d=e", "f"},
                                                   {"long", "x y"},
                                                   {"u", "\xE4\xB8\xAD\t"},
                                                   {"empty", ""},
                                                   {"last", ""}}));
}

TEST_F(ConfigServerTest, ServesTheDirectory) {
  Write("application.properties", "timeout=30\n");
  Write("worker.yaml", "port: 8080\n");
  Write("notes.md", "ignored");
  Start();
  json app = json::parse(Get("/configs/roomsub/default/application").body);
  EXPECT_EQ(app["configurations"], (json{{"timeout", "30"}}));
  EXPECT_EQ(app["namespaceName"], "application");
  EXPECT_EQ(app["releaseKey"], server_->ReleaseKey("application"));
  // Names match without regard to letter case; the answer names the stored namespace.
  json worker = json::parse(Get("/configs/roomsub/default/Worker.YAML").body);
  EXPECT_EQ(worker["namespaceName"], "worker.yaml");
  EXPECT_EQ(worker["configurations"], (json{{"content", "port: 8080\n"}}));
  EXPECT_EQ(Get("/configs/roomsub/default/application.properties").status, 200);
  EXPECT_EQ(Get("/configs/roomsub/default/notes.md").status, 404);
  // Files of the directory belong to the options' appId and cluster alone, here the defaults.
  EXPECT_EQ(Get("/configs/other-app/default/application").status, 404);
  EXPECT_EQ(Get("/configs/roomsub/DEFAULT/application").status, 404);  // cluster matches exactly
  EXPECT_EQ(Get("/configs/roomsub/default/application?releaseKey=" + server_->ReleaseKey("application")).status, 304);
}

TEST_F(ConfigServerTest, AChangedFileIsPublished) {
  Write("worker.yaml", "port: 1\n");
  Start(30s);
  // Id, key and scan count are taken before the rewrite, so the wait below can't mistake the first
  // scan for the one that follows the change.
  const int64_t id = server_->NotificationID("worker.yaml");
  const std::string key = server_->ReleaseKey("worker.yaml");
  const uint64_t scans = server_->stats().rescans;
  Write("worker.yaml", "port: 2\n");
  // Loading the file at Start was publish 1 and the rewrite is publish 2. Removal below counts
  // too, as an unpublish, which makes 3.
  ASSERT_TRUE(server_->WaitFor([&](const Stats& s) { return s.rescans > scans && s.publishes >= 2; }));
  EXPECT_GT(server_->NotificationID("worker.yaml"), id);
  EXPECT_NE(server_->ReleaseKey("worker.yaml"), key);
  EXPECT_EQ(json::parse(Get("/configs/roomsub/default/worker.yaml").body)["configurations"]["content"], "port: 2\n");

  std::filesystem::remove(dir_ + "/worker.yaml");
  ASSERT_TRUE(server_->WaitFor([&](const Stats& s) { return s.publishes >= 3; }));
  EXPECT_EQ(Get("/configs/roomsub/default/worker.yaml").status, 404);
}

TEST_F(ConfigServerTest, NotificationsAnswerAtOnceWhenBehindElseHold) {
  Write("application.properties", "a=1\n");
  Start(200ms);
  const int64_t id = server_->NotificationID("application");
  // An id of -1 is behind any published one, so the answer comes without a hold. json::array keeps
  // the outer list an array, while the inner pairs become an object.
  json first = json::parse(Get(Poll(json::array({{{"namespaceName", "Application"}, {"notificationId", -1}}}))).body);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["namespaceName"], "Application");  // as the client spelled it
  EXPECT_EQ(first[0]["notificationId"], id);
  // Unlike namespaceName, the key in details uses the stored spelling, joined as
  // appId+cluster+namespace.
  EXPECT_EQ(first[0]["messages"]["details"]["roomsub+default+application"], id);

  const json cases[] = {
      json::array({{{"namespaceName", "application"}, {"notificationId", id}}}),      // current
      json::array({{{"namespaceName", "application"}, {"notificationId", id + 5}}}),  // ahead
      json::array({{{"namespaceName", "no-such-namespace"}, {"notificationId", -1}}}),
      json::array({{{"namespaceName", "application"}, {"notificationId", id}}}),
  };
  // None of these is behind, so each is held to the end. The last row repeats the current id but
  // is polled as another application, where the namespace is unknown.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].dump());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(Poll(cases[i], i == 3 ? "other-app" : "roomsub")).status, 304);
    // Only a lower bound is checked, so a slow machine can't fail the test; the clock starts
    // before the request and so covers the whole hold.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
}

TEST_F(ConfigServerTest, APublishWakesAHeldPoll) {
  Write("application.properties", "a=1\n");
  Write("worker.yaml", "x: 1\n");
  Start(30s);
  json entries =
      json::array({{{"namespaceName", "application"}, {"notificationId", server_->NotificationID("application")}},
                   {{"namespaceName", "worker.yaml"}, {"notificationId", server_->NotificationID("worker.yaml")}}});
  std::jthread publisher([&] {
    // Publishing before the poll is held would have it answered at once as stale, and polls_pushed
    // would stay 0.
    ASSERT_TRUE(server_->WaitFor([](const Stats& s) { return s.held == 1; }));
    server_->PublishText("worker.yaml", "x: 2\n");
  });
  // The 20s timeout is below the 30s hold, so a missed wake-up shows as a client timeout and not
  // as a 304.
  http::Response r = Get(Poll(entries), 20s);
  ASSERT_EQ(r.status, 200);
  json answer = json::parse(r.body);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["namespaceName"], "worker.yaml");
  EXPECT_EQ(answer[0]["notificationId"], server_->NotificationID("worker.yaml"));
  EXPECT_EQ(server_->stats().polls_pushed, 1u);
}

TEST_F(ConfigServerTest, HeldPollsEndWithTheClientOrTheServer) {
  Write("application.properties", "a=1\n");
  Start(30s, /*max_held=*/1);
  const std::string poll = Poll(
      json::array({{{"namespaceName", "application"}, {"notificationId", server_->NotificationID("application")}}}));
  // A client that gives up releases its held poll.
  http::Requester impatient(http::Options{300ms});
  EXPECT_TRUE(impatient.Get("http://" + server_->address() + poll).err);
  // held == 0 is also true before the request has arrived; polls == 1 shows that it was accepted
  // and has since ended.
  ASSERT_TRUE(server_->WaitFor([](const Stats& s) { return s.held == 0 && s.polls == 1; }));

  // Above the cap: 503 at once.
  std::jthread held([&] {
    http::Requester r(http::Options{30s});
    (void)r.Get("http://" + server_->address() + poll);
  });
  // The single slot must be taken before the next poll is sent, or that one would be held instead
  // of refused.
  ASSERT_TRUE(server_->WaitFor([](const Stats& s) { return s.held == 1; }));
  EXPECT_EQ(Get(poll).status, 503);

  auto start = std::chrono::steady_clock::now();
  server_->Stop();  // releases the held poll
  held.join();
  // Well under the 30s hold, so the poll ended because of Stop and not by expiring.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Stopped, the server refuses connections and ends a held poll; started
// again it listens on the same port and still serves what was published,
// with the same release key.
TEST_F(ConfigServerTest, StopAndStartAgainOnTheSamePort) {
  Start(30s);
  // Published by call while the directory is empty, so what is served after the restart can only
  // come from memory, not from a new scan.
  server_->PublishText("worker.yaml", "port: 1\n");
  // Saved before Stop. The port option is 0, so the first Start picks a port and the second has to
  // take the same one again.
  const std::string address = server_->address();
  const std::string key = server_->ReleaseKey("worker.yaml");
  const std::string poll = Poll(
      json::array({{{"namespaceName", "worker.yaml"}, {"notificationId", server_->NotificationID("worker.yaml")}}}));
  std::jthread held([&] {
    http::Requester r(http::Options{30s});
    EXPECT_TRUE(r.Get("http://" + address + poll).err) << "a held poll must end without an answer";
  });
  ASSERT_TRUE(server_->WaitFor([](const Stats& s) { return s.held == 1; }));

  server_->Stop();
  held.join();
  http::Requester r(http::Options{2s});
  EXPECT_TRUE(r.Get("http://" + address + "/configs/roomsub/default/worker.yaml").err) << "still listening";

  ASSERT_FALSE(server_->Start());
  EXPECT_EQ(server_->address(), address);
  http::Response got = Get("/configs/roomsub/default/worker.yaml");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)["releaseKey"], key);
  EXPECT_EQ(Get("/configs/roomsub/default/worker.yaml?releaseKey=" + key).status, 304);
}

// The 400 rows lack a parameter or carry a notifications value that can't be used; the 404 rows
// are unknown paths, among them configs paths with two or four segments where three are needed.
TEST_F(ConfigServerTest, BadRequests) {
  Start();
  struct Case {
    std::string target;
    long status;
  } cases[] = {
      {"/notifications/v2?cluster=default&notifications=%5B%5D", 400},
      {"/notifications/v2?appId=a&cluster=default", 400},
      {"/notifications/v2?appId=a&cluster=default&notifications=%5B%5D", 400},
      {"/notifications/v2?appId=a&cluster=default&notifications=not-json", 400},
      {"/notifications/v2?appId=a&cluster=default&notifications=%5B%7B%22notificationId%22%3A1%7D%5D", 400},
      {"/configs/roomsub/default", 404},
      {"/configs/roomsub/default/a/b", 404},
      {"/elsewhere", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Get(c.target).status, c.status);
  }
}

// Access-key mode: a request passes only with both headers, the right
// signature over the path and query as sent, and a timestamp within the
// window of the server's clock, on both endpoints. The first row is a
// known signature worked out by hand for this secret, time and request.
TEST(AccessKeyTest, OnlySignedRequestsAreServed) {
  // Static, so that the clock lambda below can read it without a capture.
  static constexpr int64_t kNow = 1704450000000;
  const std::string secret = "0123456789abcdef";
  Options o;
  o.app_id = "club-worker";
  o.hold = 100ms;
  o.secret = secret;
  // A frozen clock makes the window exact: with the default max_skew of 60000 ms, 59000 either way
  // passes and 61000 fails, however slowly the test runs.
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); };
  ConfigServer server(o);
  server.Publish("application", {{"a", "1"}});
  ASSERT_FALSE(server.Start());

  const std::string fetch = "/configs/club-worker/default/application?ip=10.0.0.5";
  const std::string poll = "/notifications/v2?appId=club-worker&cluster=default&notifications=" +
                           Escape(R"([{"namespaceName":"application","notificationId":-1}])");
  // Signs the timestamp, a newline and the path with its query, in that order. The result keeps
  // Timestamp at index 0 and Authorization at 1, which the rows with one header missing rely on. A
  // default argument can't use a local variable, so the key is spelled out again and must stay
  // equal to secret.
  auto sign = [&](int64_t ts, const std::string& target, const std::string& key = "0123456789abcdef",
                  const std::string& app = "club-worker") {
    return http::HeaderList{
        {"Timestamp", std::to_string(ts)},
        {"Authorization", "Apollo " + app + ":" + sls::HmacSha1Base64(key, std::to_string(ts) + "\n" + target)}};
  };
  struct Case {
    const char* what;
    std::string target;
    http::HeaderList headers;
    long status;
  } cases[] = {
      {"the known signature",
       fetch,
       {{"Timestamp", "1704450000000"}, {"Authorization", "Apollo club-worker:BmuJ3xrIz/8CSdHWmfVHyyZ+oGs="}},
       200},
      {"signed fetch", fetch, sign(kNow, fetch), 200},
      {"signed poll", poll, sign(kNow, poll), 200},
      {"59 s behind", fetch, sign(kNow - 59000, fetch), 200},
      {"59 s ahead", poll, sign(kNow + 59000, poll), 200},
      {"unsigned fetch", fetch, {}, 401},
      {"unsigned poll", poll, {}, 401},
      {"no timestamp", fetch, {sign(kNow, fetch)[1]}, 401},
      {"no authorization", fetch, {sign(kNow, fetch)[0]}, 401},
      {"wrong secret", fetch, sign(kNow, fetch, "0123456789abcdeF"), 401},
      {"another application", fetch, sign(kNow, fetch, secret, "other"), 401},
      {"signed for another query", fetch, sign(kNow, "/configs/club-worker/default/application?ip=10.0.0.6"), 401},
      {"61 s behind", fetch, sign(kNow - 61000, fetch), 401},
      {"61 s ahead", poll, sign(kNow + 61000, poll), 401},
      {"timestamp not a number",
       fetch,
       {{"Timestamp", "17044500000x0"}, {"Authorization", "Apollo club-worker:BmuJ3xrIz/8CSdHWmfVHyyZ+oGs="}},
       401},
  };
  http::Requester r(http::Options{5s});
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<http::Response> res = r.Get("http://" + server.address() + c.target, {}, c.headers);
    ASSERT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.value.status, c.status);
    if (c.status == 401) ++refused;
    // Checked after each row, so a request that is served must leave the counter alone and a
    // refused one must raise it by exactly one.
    EXPECT_EQ(server.stats().unauthorized, refused);
  }
  // The three are the known signature, the signed fetch and the one 59 s behind; accepted polls
  // are counted elsewhere.
  EXPECT_EQ(server.stats().fetches, 3u);  // refused requests are not served
}

}  // namespace
}  // namespace configserver
