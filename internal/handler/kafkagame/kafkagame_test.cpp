/*
 * Drives raw event texts through FamilyGameStart and Registry, and checks the returned pair, which
 * handler ran with which record, and the exact text written to standard output or standard error.
 * Fake handlers record what they are given and return a preset verdict. Output is caught at the
 * file descriptor, then stripped of times and source lines so it can be compared as a whole. The
 * fixture fills a private registry before each of its tests; the last test goes through the
 * process-wide one instead.
 */
#include "internal/handler/kafkagame/kafkagame.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/logs/logs.h"

namespace kafkagame {
namespace {

// Runs `fn` with file descriptor `fd` (1 or 2) sent to a file; returns what was written.
std::string Capture(int fd, const std::function<void()>& fn) {
  // Empties the stdio buffers first, so text printed before the call does not end up in the
  // captured file.
  std::fflush(nullptr);
  // A writable array, because mkstemp replaces the six X characters in place; the later open and
  // unlink use the resulting name.
  char path[] = "/tmp/kafkagame_out.XXXXXX";
  const int tmp = mkstemp(path);
  // Keeps a second descriptor for the original target, since the dup2 below closes fd itself.
  const int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  dup2(saved, fd);
  close(saved);
  close(tmp);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// Log output with each line's time field dropped and its source line shown
// as "#" (lines may hold line breaks of the raw event, so this works on the
// whole text).
std::string Normalized(const std::string& out) {
  static const std::regex stamp(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d{1,6})? * (\[[A-Z]{3}\] kafkagame::FamilyGameStart)\(\d+\): )");
  // $2 is the level and function name; $1 is the optional fraction of a second and is dropped. A
  // tail such as "[ERR] kafkagame::FamilyGameStart(88): " becomes "[ERR]
  // kafkagame::FamilyGameStart(#): ". Lines of other functions do not match and stay as they are.
  return std::regex_replace(out, stamp, "$2(#): ");
}

class FakeHandler : public FamilyGameHandler {
 public:
  explicit FakeHandler(std::pair<bool, base::Error> verdict = {true, base::Error()}) : verdict_(std::move(verdict)) {}
  std::pair<bool, base::Error> HandleMessage(Event& data) override {
    ++calls;
    // Copied, because the record belongs to the dispatch call and is gone when the test looks at
    // it.
    last = data;
    return verdict_;
  }
  int calls = 0;
  Event last;

 private:
  std::pair<bool, base::Error> verdict_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Init("/tmp", "kafkagame_test", 3, false);  // debug lines on, to standard output
    const std::string out = Capture(1, [&] {
      for (const char* flag : {"1", "2", "3", "4", "99"}) {
        handlers_[flag] = std::make_shared<FakeHandler>();
        registry_.Register(flag, handlers_[flag]);
      }
    });
    // A fatal failure here makes the test body be skipped, so no table runs on a half-filled
    // registry.
    ASSERT_EQ(out,
              "注册服务 ======= msgID:1  \n注册服务 ======= msgID:2  \n注册服务 ======= msgID:3  \n"
              "注册服务 ======= msgID:4  \n注册服务 ======= msgID:99  \n");
  }

  // Dispatches `data`; returns the log output it wrote, normalized.
  std::string Dispatch(const std::string& data, std::pair<bool, base::Error>* got) {
    return Normalized(Capture(1, [&] { *got = FamilyGameStart(data, registry_); }));
  }

  int TotalCalls() const {
    int n = 0;
    for (const auto& [flag, h] : handlers_) n += h->calls;
    return n;
  }

  Registry registry_;
  // Shares ownership with registry_, so the counters read here are those of the very objects
  // dispatch calls.
  std::map<std::string, std::shared_ptr<FakeHandler>> handlers_;
};

// Each row expects (true, no error): an event that is dropped is committed just like one that is
// handled.
TEST_F(DispatchTest, ResultTable) {
  struct Row {
    std::string data;
    std::optional<std::string> handler;  // the flag whose handler runs, if any
    Event record;                        // what that handler is given
    std::string error_line;              // the error line after the debug line, if any
  };
  const std::string kDrop = "KafkaWrite family_game json data:";
  const std::string kFlag = "family_game flag not found data:";
  // Flags match by exact text, so "01" and " 1" are unknown. Of a repeated member the last value
  // wins: flag 2 then 3 runs handler 3. A null flag decodes to an empty text, hence the two spaces
  // in "Name:  is invalid", while a bare null gives a record without a flag and, like any missing
  // flag, no error line.
  const Row rows[] = {
      {R"({"flag":"1","uuid":"u-1"})", "1", {{"flag", "1"}, {"uuid", "u-1"}}, ""},
      {R"({"flag":"99"})", "99", {{"flag", "99"}}, ""},
      {R"({"uuid":"u-1","flag":"4","count":"3"})", "4", {{"flag", "4"}, {"uuid", "u-1"}, {"count", "3"}}, ""},
      {R"({"flag":"2","flag":"3"})", "3", {{"flag", "3"}}, ""},
      {"{\"flag\":\"1\"} \n\r\t\n", "1", {{"flag", "1"}}, ""},
      {R"({"flag":"01"})", std::nullopt, {}, kFlag + R"({"flag":"01"} err:Name: 01 is invalid)"},
      {R"({"flag":" 1"})", std::nullopt, {}, kFlag + R"({"flag":" 1"} err:Name:  1 is invalid)"},
      {R"({"flag":"5"})", std::nullopt, {}, kFlag + R"({"flag":"5"} err:Name: 5 is invalid)"},
      {R"({"flag":null})", std::nullopt, {}, kFlag + R"({"flag":null} err:Name:  is invalid)"},
      {R"({"uuid":"u-1"})", std::nullopt, {}, ""},
      {"null", std::nullopt, {}, ""},
      {R"({"flag":"1","count":5})",
       std::nullopt,
       {},
       kDrop + R"({"flag":"1","count":5} err:json: cannot unmarshal number into event member "count" of type string)"},
      {R"({"flag":"1","on":false})",
       std::nullopt,
       {},
       kDrop + R"({"flag":"1","on":false} err:json: cannot unmarshal bool into event member "on" of type string)"},
      {R"({"flag":"1","l":["a"]})",
       std::nullopt,
       {},
       kDrop + R"({"flag":"1","l":["a"]} err:json: cannot unmarshal array into event member "l" of type string)"},
      {R"({"flag":"1","o":{"a":"b"}})",
       std::nullopt,
       {},
       kDrop + R"({"flag":"1","o":{"a":"b"}} err:json: cannot unmarshal object into event member "o" of type string)"},
      {R"([{"flag":"1"}])",
       std::nullopt,
       {},
       kDrop + R"([{"flag":"1"}] err:json: cannot unmarshal array into an event record)"},
      {R"("1")", std::nullopt, {}, kDrop + R"("1" err:json: cannot unmarshal string into an event record)"},
      {"", std::nullopt, {}, kDrop + " err:unexpected end of JSON input"},
      {R"({"flag":"1"}x)",
       std::nullopt,
       {},
       kDrop + R"({"flag":"1"}x err:invalid character 'x' after top-level value)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    // The handlers live through the whole table, so their counts restart for each row.
    for (auto& [flag, h] : handlers_) h->calls = 0;
    // Starts as the opposite of the expected pair, so a result that was never assigned fails the
    // row.
    std::pair<bool, base::Error> got{false, base::Error::New("unset")};
    const std::string out = Dispatch(r.data, &got);
    EXPECT_TRUE(got.first);
    EXPECT_FALSE(got.second);
    // The debug line comes before decoding, so it is expected even for input that is not JSON.
    std::string want = "[DBG] kafkagame::FamilyGameStart(#): 【family_game】:" + r.data + "\n";
    if (!r.error_line.empty()) want += "[ERR] kafkagame::FamilyGameStart(#): " + r.error_line + "\n";
    EXPECT_EQ(out, want);
    if (r.handler) {
      // A total of 1 together with 1 for the named handler shows that no other handler ran.
      EXPECT_EQ(TotalCalls(), 1);
      EXPECT_EQ(handlers_[*r.handler]->calls, 1);
      EXPECT_EQ(handlers_[*r.handler]->last, r.record);
    } else {
      EXPECT_EQ(TotalCalls(), 0);
    }
  }
}

TEST_F(DispatchTest, AtInfoLevelDroppedEventsWriteOnlyTheirErrorLine) {
  // Replaces the debug level set in SetUp; the debug line must then vanish while error lines
  // remain.
  logs::Init("/tmp", "kafkagame_test", 2, false);
  std::pair<bool, base::Error> got;
  EXPECT_EQ(Dispatch(R"({"uuid":"u-1"})", &got), "");
  EXPECT_EQ(Dispatch(R"({"flag":"7"})", &got),
            "[ERR] kafkagame::FamilyGameStart(#): family_game flag not found data:{\"flag\":\"7\"} "
            "err:Name: 7 is invalid\n");
}

TEST(Dispatch, HandlerPairIsReturnedUnchanged) {
  logs::Init("/tmp", "kafkagame_test", 2, false);
  const base::Error failure = base::Error::New("insert failed");
  // The error accompanies both commit values, showing that dispatch does not derive one half of
  // the pair from the other.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "no commit");
    Registry registry;
    auto handler = std::make_shared<FakeHandler>(std::pair{commit, failure});
    Capture(1, [&] { registry.Register("3", handler); });
    std::pair<bool, base::Error> got;
    const std::string out = Capture(1, [&] { got = FamilyGameStart(R"({"flag":"3"})", registry); });
    EXPECT_EQ(got.first, commit);
    EXPECT_EQ(got.second, failure);  // the very error value
    EXPECT_EQ(out, "");              // the caller logs it, not dispatch
  }
}

TEST(Registry, SecondRegistrationKeepsTheFirst) {
  Registry registry;
  auto first = std::make_shared<FakeHandler>();
  auto second = std::make_shared<FakeHandler>();
  EXPECT_EQ(Capture(1, [&] { registry.Register("7", first); }), "注册服务 ======= msgID:7  \n");
  std::string out;
  // The inner capture takes standard output and the outer one standard error, so the refusal is
  // shown to reach only the latter.
  const std::string err = Capture(2, [&] { out = Capture(1, [&] { registry.Register("7", second); }); });
  EXPECT_EQ(out, "");
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Game factory 7 already registered\. Ignoring\.\n)");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  EXPECT_EQ(registry.Find("7"), first.get());
}

TEST(Registry, MissingHandlerAborts) {
  // This style runs the test binary afresh for the dying child instead of continuing in a plain
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry registry;
  EXPECT_DEATH(registry.Register("8", nullptr),
               "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Game factory 8 does not exist\\.\n");
}

TEST(Registry, ProcessWideRegistryServesFamilyGameStart) {
  logs::Init("/tmp", "kafkagame_test", 2, false);
  // The verdict (false, none) differs from the (true, none) given for dropped events, so a false
  // commit below can only come from this handler.
  auto handler = std::make_shared<FakeHandler>(std::pair{false, base::Error()});
  const std::string out = Capture(1, [&] { Register("kafkagame-test-flag", handler); });
  EXPECT_EQ(out, "注册服务 ======= msgID:kafkagame-test-flag  \n");
  // Leaves out the registry argument, so the default one must be where the free Register put the
  // handler.
  const auto got = FamilyGameStart(R"({"flag":"kafkagame-test-flag","uuid":"u"})");
  EXPECT_FALSE(got.first);
  EXPECT_EQ(handler->calls, 1);
  EXPECT_EQ(DefaultRegistry().Find("kafkagame-test-flag"), handler.get());
}

}  // namespace
}  // namespace kafkagame
