/*
 * Checks the logger from both ends: the text it forms in the calling thread, and the files a
 * separate writer thread puts it in. Tests call the logger through helpers that report their own
 * source line, then compare captured standard output or wait until a day file holds enough lines.
 * Logger settings outlive a test, so the fixture points them at a fresh directory and a stepped
 * clock beforehand, and drains leftovers afterwards. That clock gives callers and writer separate
 * times and can stop the writer between two lines, which makes the queue and retry tests
 * repeatable. Two tests need a fresh process and run their logging in a child that shares a
 * directory with the parent.
 */
#include "lib/logs/logs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// ---- call sites with known qualified names; each returns its log line ----

// Each call and the __LINE__ it returns stay on one line.
// clang-format off
namespace models {
inline int GetOnePreauth(const std::string& sql, const base::Error& err) {
  logs::Errorf("GetOnePreauth sql: %s err:%v", sql, err); return __LINE__;
}
namespace club {
struct Member {
  int Load() const { logs::Infof("load %d", 7); return __LINE__; }
  // operator< has to return bool, so its line number travels through this static, which a test
  // reads after the comparison has run.
  static inline int less_line = 0;
  bool operator<(const Member&) const { logs::Infof("less"); less_line = __LINE__; return true; }
};
}  // namespace club
// A template, to check that the logged name is plain models::Keep whatever T is.
template <class T>
int Keep(const T& v) {
  logs::Infof("keep %v", v); return __LINE__;
}
// The offset counts from this line to the log call inside Started, so a line added between the two
// breaks the BeforeInit test. A constant is used because Started runs in a child process, which
// can't hand a return value to the parent.
constexpr int kStartedLine = __LINE__ + 2;
inline void Started() {
  logs::Infof("shown %d", 1);
}
// The call sits in the lambda, so the expected name has both levels: models::InLambda::<lambda>.
inline int InLambda() {
  auto f = [](int x) { logs::Infof("x=%d", x); return __LINE__; };
  return f(3);
}
}  // namespace models
// clang-format on

namespace {

// ---- a clock the test steps; the writer thread can be held inside it ----

thread_local bool tl_caller = false;

// Caller and writer times are separate because a line is stamped with the caller's read but filed
// under the day of the writer's read. Any thread that has not set tl_caller counts as the writer.
struct FakeClock {
  static inline std::atomic<int64_t> caller_ns{0};
  static inline std::atomic<int64_t> writer_ns{0};
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool hold = false;
  // Runs on across tests without a reset, so tests take WriterCalls() as a base and wait for base
  // + 1, base + 2.
  static inline int64_t writer_calls = 0;
  static inline int64_t allowed = 0;  // while held, calls up to this number pass

  static Clock::time_point Now() {
    // Callers return before the mutex is touched, so holding the clock can't stop a thread in its
    // own stamp, and their reads don't enter the count.
    if (tl_caller) return Clock::time_point(std::chrono::nanoseconds(caller_ns.load()));
    std::unique_lock<std::mutex> l(mu);
    // Counted before the wait, so WaitWriterCalls also sees a read that is still stopped here.
    const int64_t k = ++writer_calls;
    cv.notify_all();
    // If Hold(true) finds 5 reads made, allowed is 5 and read 6 waits here until AllowThrough(6)
    // or Hold(false).
    cv.wait(l, [&] { return !hold || k <= allowed; });
    // Loaded after the wait, so a held read returns the time set at its release, not the one at
    // its start.
    return Clock::time_point(std::chrono::nanoseconds(writer_ns.load()));
  }
  static void SetBoth(Clock::time_point t) {
    // The tick count is stored without conversion and read back as nanoseconds, so this relies on
    // system_clock ticking in nanoseconds, as it does in libstdc++.
    caller_ns = t.time_since_epoch().count();
    writer_ns = t.time_since_epoch().count();
  }
  // Holding: the writer stops inside its next clock read.
  static void Hold(bool on) {
    std::lock_guard<std::mutex> l(mu);
    hold = on;
    // Reads already counted may finish and the next one stops. Calling Hold(true) again while a
    // read is stopped therefore lets that read go.
    allowed = writer_calls;
    cv.notify_all();
  }
  // While holding, lets the writer's clock reads up to number `n` return.
  static void AllowThrough(int64_t n) {
    std::lock_guard<std::mutex> l(mu);
    // A total since the process began, not a number of further reads.
    allowed = n;
    cv.notify_all();
  }
  // Waits until the writer has read the clock `n` times in all.
  static bool WaitWriterCalls(int64_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The time limit turns a stuck writer into a false result that the test can assert on, instead
    // of a hang.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return writer_calls >= n; });
  }
  static int64_t WriterCalls() {
    std::lock_guard<std::mutex> l(mu);
    return writer_calls;
  }
};

// Local time (the tests run in CST-8, eight hours east of UTC).
Clock::time_point At(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2021 becomes 121 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = 0;
  // mktime uses the current time zone, so TZ must be set and tzset called before At is used.
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(ns);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text after the last newline is left out: "a\nb" gives just "a". A line the writer has only
// partly written is therefore not counted by CountLines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

size_t CountLines(const fs::path& p) {
  std::error_code ec;
  // A missing file counts as zero lines, so waiting may start before the writer has created it.
  if (!fs::exists(p, ec)) return 0;
  return Lines(ReadFile(p)).size();
}

// Waits on the observable state: `p` holding at least `n` lines.
bool WaitLines(const fs::path& p, size_t n) {
  // Uses the steady clock, so a change of the system time can't stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CountLines(p) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `fn` with standard output sent to a file and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn) {
  // Text already buffered by the test framework must go to the real output before descriptor 1 is
  // switched, or it would end up in the captured text.
  std::fflush(stdout);
  char path[] = "/tmp/logs_stdout.XXXXXX";
  const int fd = mkstemp(path);
  // The copy keeps the original output open while descriptor 1 points at the file, so it can be
  // put back afterwards.
  const int saved = dup(1);
  dup2(fd, 1);
  // stdio is not flushed after this call, so what fn writes has to reach descriptor 1 itself
  // before fn returns. The switch covers the whole process, so output of other threads is captured
  // too.
  fn();
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string out = ReadFile(path);
  unlink(path);
  return out;
}

// Counts how often it is put into text, to see that gated calls format nothing.
struct Counted {
  // Static, so copies of the object made on the way to the formatter add to the same count.
  static inline int calls = 0;
  std::string String() const {
    ++calls;
    return "counted";
  }
};

// Logs a line of its own while it is put into text.
struct Talkative {
  // The inner call runs on the same thread while the outer line is half formed, so the logger is
  // entered a second time before the first call ends.
  std::string String() const {
    logs::Infof("inner %d", 7);
    return "talkative";
  }
};

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first At call below, which depends on the zone.
    setenv("TZ", "CST-8", 1);
    tzset();
    // Marks just the test's own thread; threads started by a test have to set the flag themselves.
    tl_caller = true;
    FakeClock::SetBoth(At(2021, 1, 5, 14, 15, 35));
    FakeClock::Hold(false);
    char tmpl[] = "/tmp/logs_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    // The clock stays with the writer through the tests' own Inits.
    logs::Init(root_.string(), "logs", 2, false, {}, logs::Options{.clock = &FakeClock::Now});
  }
  void TearDown() override {
    // A test that ended early may have left the writer stopped in the clock; it must run again
    // before its remaining lines can be written.
    FakeClock::Hold(false);
    // Lines of this test still on their way must not land in the next one's files.
    logs::Init(root_.string(), "closing", 2, false);
    // With an error code, a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// A directory made by the parent of a death test and inherited by its
// child, which runs the test body again from the start.
fs::path SharedTempDir(const char* var) {
  // The parent finds the variable unset, makes the directory and exports its name; the child
  // inherits the variable and returns here. Tests unset it at the end so that a repeated run gets
  // a new directory.
  if (const char* d = std::getenv(var)) return d;
  char tmpl[] = "/tmp/logs_child.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  setenv(var, dir.c_str(), 1);
  return dir;
}

// ---- caller names ----

TEST(QualifiedName, FromCompilerNames) {
  struct Row {
    const char* pretty;
    const char* want;
  };
  // Return type, parameters, template arguments and the "[with ...]" tail go; scopes, <lambda> and
  // full operator names stay. So "void ns::Box<T>::Put(T) [with T = ...]" becomes "ns::Box::Put",
  // while the angle brackets in "operator<<" or in a conversion operator's target type are kept.
  const Row rows[] = {
      {"int main()", "main"},
      {"void models::GetOnePreauth(const string&)", "models::GetOnePreauth"},
      {"std::map<std::__cxx11::basic_string<char>, int> models::Rows(int, char)", "models::Rows"},
      {"const char* ns::Name()", "ns::Name"},
      {"static void ns::Pool::Get()", "ns::Pool::Get"},
      {"virtual void ns::Confirm::HandleMessage(std::unordered_map<int, int>&) const", "ns::Confirm::HandleMessage"},
      {"ns::Pool::Pool(int)", "ns::Pool::Pool"},
      {"ns::Pool::~Pool()", "ns::Pool::~Pool"},
      {"void ns::Box<T>::Put(T) [with T = std::pair<int, int>]", "ns::Box::Put"},
      {"T ns::Max(T, T) [with T = int]", "ns::Max"},
      {"ns::F(int)::<lambda(int)>", "ns::F::<lambda>"},
      {"ns::F()::<lambda()>::<lambda(auto:1)> [with auto:1 = int]", "ns::F::<lambda>::<lambda>"},
      {"void ns::F()::Local::Run()", "ns::F::Local::Run"},
      {"{anonymous}::Helper(int)", "{anonymous}::Helper"},
      {"void (anonymous namespace)::Helper()", "(anonymous namespace)::Helper"},
      {"bool ns::X::operator<(const ns::X&) const", "ns::X::operator<"},
      {"std::ostream& ns::operator<<(std::ostream&, const X&)", "ns::operator<<"},
      {"auto ns::X::operator<=>(const ns::X&) const", "ns::X::operator<=>"},
      {"void ns::X::operator()(int)", "ns::X::operator()"},
      {"int& ns::X::operator[](size_t)", "ns::X::operator[]"},
      {"ns::X* ns::X::operator->()", "ns::X::operator->"},
      {"ns::X::operator std::__cxx11::basic_string<char>() const", "ns::X::operator std::__cxx11::basic_string<char>"},
      {"static void* ns::X::operator new(size_t)", "ns::X::operator new"},
      {"void (* ns::Handler())(int)", "ns::Handler"},
      {"bool ns::Less<std::less<void>, (1 > 0)>::Run()", "ns::Less::Run"},
      {"Plain", "Plain"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pretty);
    EXPECT_EQ(logs::detail::QualifiedName(r.pretty), r.want);
  }
}

TEST(TimeText, FractionRule) {
  // No fixture runs for this test, so it sets the zone itself.
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Row {
    int64_t ns;
    const char* want;
  };
  // The fraction is cut to microseconds and loses its trailing zeros: 123400000 ns is 123400 us
  // and prints as .1234. A zero fraction drops the point too.
  const Row rows[] = {
      {0, "2021/01/05 14:15:35"},
      {123456000, "2021/01/05 14:15:35.123456"},
      {123400000, "2021/01/05 14:15:35.1234"},
      {100000000, "2021/01/05 14:15:35.1"},
      {1000, "2021/01/05 14:15:35.000001"},
      {999, "2021/01/05 14:15:35"},  // below a microsecond: truncated
      {999999999, "2021/01/05 14:15:35.999999"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(logs::detail::TimeText(At(2021, 1, 5, 14, 15, 35, r.ns)), r.want);
  }
  // One microsecond before the epoch is 07:59:59.999999 at eight hours east. Rounding toward zero
  // would give second 08:00:00 with a negative fraction, so times before 1970 must round down.
  EXPECT_EQ(logs::detail::TimeText(Clock::from_time_t(0) - std::chrono::microseconds(1)), "1970/01/01 07:59:59.999999");
}

// ---- lines byte for byte ----

TEST_F(LogsTest, LineFormatByteForByte) {
  // Level 3, so that the Debugf line further down is written too.
  logs::Init(root_.string(), "logs", 3, false, {"t"});
  struct Row {
    int64_t ns;
    const char* time26;
  };
  // The time column is padded to 26 characters, the width of a full six-digit fraction: ".1234"
  // makes 24 and gets two spaces, no fraction makes 19 and gets seven.
  const Row rows[] = {
      {123456000, "2021/01/05 14:15:35.123456"},
      {123400000, "2021/01/05 14:15:35.1234  "},
      {0, "2021/01/05 14:15:35       "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.time26);
    FakeClock::SetBoth(At(2021, 1, 5, 14, 15, 35, r.ns));
    int line = 0;
    const std::string out = CaptureStdout([&] { line = models::GetOnePreauth("select 1", base::Error::New("boom")); });
    EXPECT_EQ(out, std::string("[t] ") + r.time26 + " [ERR] models::GetOnePreauth(" + std::to_string(line) +
                       "): GetOnePreauth sql: select 1 err:boom\n");
  }

  FakeClock::SetBoth(At(2021, 1, 5, 14, 15, 35, 500000000));
  const std::string t = "2021/01/05 14:15:35.5     ";
  int l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0, l7 = 0;
  // Each call and the __LINE__ it is checked against stay on one line.
  // clang-format off
  const std::string out = CaptureStdout([&] {
    l1 = models::club::Member{}.Load();
    models::club::Member a;
    (void)(a < a);
    l2 = models::club::Member::less_line;
    // Given as b, a but expected as map[a:1 b:2], since std::map keeps its keys sorted.
    l3 = models::Keep(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
    l4 = models::InLambda();
    // Expected as "x1 2y": a space goes between the two numbers but not next to a string.
    logs::Error("x", 1, 2, "y"); l5 = __LINE__;
    logs::Waringf("warn %04d|%-4s|", 7, "ab"); l6 = __LINE__;
    // Both calls share one line number. Info without arguments still writes a line, with an empty
    // message after the colon.
    logs::Debugf("dbg"); logs::Info(); l7 = __LINE__;
  });
  // clang-format on
  // These calls sit in the lambda handed to CaptureStdout.
  const std::string tb = "{anonymous}::LogsTest_LineFormatByteForByte_Test::TestBody::<lambda>";
  EXPECT_EQ(out, "[t] " + t + " [INF] models::club::Member::Load(" + std::to_string(l1) + "): load 7\n" + "[t] " + t +
                     " [INF] models::club::Member::operator<(" + std::to_string(l2) + "): less\n" + "[t] " + t +
                     " [INF] models::Keep(" + std::to_string(l3) + "): keep map[a:1 b:2]\n" + "[t] " + t +
                     " [INF] models::InLambda::<lambda>(" + std::to_string(l4) + "): x=3\n" + "[t] " + t + " [ERR] " +
                     tb + "(" + std::to_string(l5) + "): x1 2y\n" + "[t] " + t + " [WRN] " + tb + "(" +
                     std::to_string(l6) + "): warn 0007|ab  |\n" + "[t] " + t + " [DBG] " + tb + "(" +
                     std::to_string(l7) + "): dbg\n" + "[t] " + t + " [INF] " + tb + "(" + std::to_string(l7) +
                     "): \n");
}

TEST_F(LogsTest, LevelGates) {
  // Which operations write at each level, in the order they are called.
  struct Row {
    int64_t level;
    std::vector<std::string> tags;
  };
  // A level lets through its own kind and the ones below it: 0 errors, 1 warnings, 2 info, 3
  // debug. Below 0 nothing is written, and 4 adds nothing to 3.
  const Row rows[] = {
      {-1, {}},
      {0, {"ERR", "ERR"}},
      {1, {"ERR", "ERR", "WRN"}},
      {2, {"ERR", "ERR", "WRN", "INF", "INF"}},
      {3, {"ERR", "ERR", "WRN", "INF", "INF", "DBG"}},
      {4, {"ERR", "ERR", "WRN", "INF", "INF", "DBG"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("level " + std::to_string(r.level));
    logs::Init(root_.string(), "logs", r.level, false, {"g"});
    const std::string out = CaptureStdout([] {
      logs::Error("e");
      logs::Errorf("ef");
      logs::Waringf("w");
      logs::Info("i");
      logs::Infof("if");
      logs::Debugf("d");
    });
    std::vector<std::string> tags;
    // Skips "[g] " (4), the time column (26) and " [" (2), so the three-letter tag starts at 32. A
    // longer prefix would shift it.
    for (const std::string& l : Lines(out)) tags.push_back(l.substr(4 + 26 + 2, 3));
    EXPECT_EQ(tags, r.tags);
  }
  EXPECT_FALSE(fs::exists(root_ / "logs-2021-01-05.log"));  // savefile off: no file
}

TEST_F(LogsTest, GatedCallsFormatNothing) {
  logs::Init(root_.string(), "logs", 0, false, {"g"});
  Counted::calls = 0;
  const std::string out = CaptureStdout([] {
    logs::Info(Counted{});
    logs::Infof("%v", Counted{});
    logs::Waringf("%v", Counted{});
    logs::Debugf("%v", Counted{});
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(Counted::calls, 0);
  // The same value at an open level must count once; without this, the zero above could just mean
  // that String is not called at all.
  logs::Init(root_.string(), "logs", 2, false);
  CaptureStdout([] { logs::Infof("%v", Counted{}); });
  EXPECT_EQ(Counted::calls, 1);
}

// The message is written straight into the line being formed: a value that
// logs while it is formatted must get a whole line of its own, in both modes.
TEST_F(LogsTest, ValueThatLogsWhileFormattedKeepsBothLinesWhole) {
  const std::string t = "2021/01/05 14:15:35        [INF] ";
  // The inner line is expected first, because it is complete before the outer one. A failed ASSERT
  // in here leaves just the lambda, so the check of the other mode still runs.
  auto check = [&](const std::string& text) {
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].rfind("[t] " + t + "{anonymous}::Talkative::String(", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("): inner 7"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("[t] " + t, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("): outer talkative 1"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("): after x"), std::string::npos) << lines[2];
  };
  logs::Init(root_.string(), "logs", 2, false, {"t"});
  check(CaptureStdout([] {
    logs::Infof("outer %v %d", Talkative{}, 1);
    logs::Infof("after %s", "x");
  }));
  // No prefix is passed, so "[t]" stays in force and the same check fits the file.
  logs::Init(root_.string(), "logs", 2, true);
  logs::Infof("outer %v %d", Talkative{}, 1);
  logs::Infof("after %s", "x");
  const fs::path file = root_ / "logs-2021-01-05.log";
  ASSERT_TRUE(WaitLines(file, 3));
  check(ReadFile(file));
}

TEST_F(LogsTest, PrefixRule) {
  auto line = [] { return CaptureStdout([] { logs::Infof("m"); }); };
  // The first entry of the list becomes the prefix and the second is not used. Each later step
  // builds on the prefix left by the one before, so their order matters.
  logs::Init(root_.string(), "logs", 2, false, {"worker", "ignored"});
  EXPECT_EQ(line().substr(0, 9), "[worker] ");
  logs::Init(root_.string(), "logs", 2, false);  // no prefix given: kept
  EXPECT_EQ(line().substr(0, 9), "[worker] ");
  logs::Init(root_.string(), "logs", 2, false, {});  // an empty list keeps it too
  EXPECT_EQ(line().substr(0, 9), "[worker] ");
  logs::Init(root_.string(), "logs", 2, false, {"b"});
  EXPECT_EQ(line().substr(0, 4 + 26), "[b] 2021/01/05 14:15:35       ");
}

TEST_F(LogsTest, OptionsRule) {
  auto line = [] { return CaptureStdout([] { logs::Infof("m"); }); };
  logs::Init(root_.string(), "logs", 2, false, {"t"});  // no options given: the clock is kept
  EXPECT_EQ(line().substr(4, 19), "2021/01/05 14:15:35");
  logs::Init(root_.string(), "logs", 2, false, {}, logs::Options{});  // null clock: the system clock
  // Compared down to the minute (16 characters). The minute may turn while the line is made, so
  // the stamp may match the time before or after it.
  const std::string before = logs::detail::TimeText(Clock::now()).substr(0, 16);
  const std::string got = line().substr(4, 16);
  const std::string after = logs::detail::TimeText(Clock::now()).substr(0, 16);
  EXPECT_TRUE(got == before || got == after) << got;
  EXPECT_EQ(line().substr(0, 4), "[t] ");  // options replaced, prefix kept
}

// Before any Init: standard output, level 2, no prefix. Needs a fresh process.
TEST(LogsDefaults, BeforeInit) {
  // The threadsafe style starts the test program anew for the child, so no Init made by an earlier
  // test is in effect there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = SharedTempDir("LOGS_TEST_DEFAULTS_DIR");
  const fs::path out = dir / "stdout";
  // The child points its own descriptor 1 at a file in the shared directory, and the parent reads
  // that file once the child has exited.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        logs::Debugf("hidden");
        models::Started();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = Lines(ReadFile(out));
  // A single line also proves that the Debugf call was held back by the default level.
  ASSERT_EQ(lines.size(), 1u) << ReadFile(out);
  // With no prefix the time column starts at 0, so the fixed part begins at 26. The time itself is
  // real and not compared.
  EXPECT_EQ(lines[0].substr(26), " [INF] models::Started(" + std::to_string(models::kStartedLine) + "): shown 1");
  fs::remove_all(dir);
  unsetenv("LOGS_TEST_DEFAULTS_DIR");
}

// ---- daily files ----

TEST_F(LogsTest, FirstLineCreatesDirectoryAndDayFile) {
  // Cleared so the modes requested at creation show up unmasked. The writer thread creates the
  // directories and the file, so the old mask may return only once the line is in the file.
  const mode_t old = umask(0);
  const fs::path dir = root_ / "a" / "b" / "log";
  logs::Init(dir.string(), "logs", 2, true, {"t"});
  const int line = models::GetOnePreauth("q", base::Error::New("e"));
  const fs::path file = dir / "logs-2021-01-05.log";
  ASSERT_TRUE(WaitLines(file, 1));
  umask(old);
  EXPECT_EQ(ReadFile(file), "[t] 2021/01/05 14:15:35        [ERR] models::GetOnePreauth(" + std::to_string(line) +
                                "): GetOnePreauth sql: q err:e\n");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::all);
  EXPECT_EQ(fs::status(root_ / "a").permissions() & fs::perms::all, fs::perms::all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::all);
}

TEST_F(LogsTest, LinesTakenOnDifferentDaysLandInTwoFiles) {
  struct Row {
    Clock::time_point first, second;
    const char *first_file, *second_file;
  };
  // Month end, same day number in another month, year end, and twice the same day. The second row
  // would fail if days were told apart by the day of the month alone, since both are the 5th.
  const Row rows[] = {
      {At(2021, 1, 31, 23, 59, 59, 999999000), At(2021, 2, 1, 0, 30, 0), "logs-2021-01-31.log", "logs-2021-02-01.log"},
      {At(2021, 1, 5, 12, 0, 0), At(2021, 2, 5, 12, 0, 0), "logs-2021-01-05.log", "logs-2021-02-05.log"},
      {At(2020, 12, 31, 23, 0, 0), At(2021, 1, 1, 1, 0, 0), "logs-2020-12-31.log", "logs-2021-01-01.log"},
      {At(2021, 3, 7, 0, 0, 0), At(2021, 3, 7, 23, 59, 59), "logs-2021-03-07.log", "logs-2021-03-07.log"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.second_file);
    // A directory for each row, because file names repeat between rows and old lines would upset
    // the counts.
    const fs::path dir = root_ / std::to_string(n++);
    logs::Init(dir.string(), "logs", 2, true, {"t"});
    FakeClock::SetBoth(r.first);
    logs::Infof("first");
    // The first line must be in its file before the clock moves, or the writer could read the
    // second day for it.
    ASSERT_TRUE(WaitLines(dir / r.first_file, 1));
    FakeClock::SetBoth(r.second);
    logs::Infof("second");
    const bool same = std::string(r.first_file) == r.second_file;
    ASSERT_TRUE(WaitLines(dir / r.second_file, same ? 2 : 1));
    const std::vector<std::string> a = Lines(ReadFile(dir / r.first_file));
    const std::vector<std::string> b = Lines(ReadFile(dir / r.second_file));
    EXPECT_NE(a.front().find("): first"), std::string::npos);
    EXPECT_NE(b.back().find("): second"), std::string::npos);
    EXPECT_EQ(same ? 2u : 1u, a.size());
  }
}

TEST_F(LogsTest, FileIsChosenByTakeTimeNotStamp) {
  logs::Init(root_.string(), "logs", 2, true, {"t"});
  // The caller stamps 23:59:59.9 on January 31 and the writer reads 00:00:00.1 on February 1, so
  // the line keeps its January stamp inside the February file.
  FakeClock::caller_ns = At(2021, 1, 31, 23, 59, 59, 900000000).time_since_epoch().count();
  FakeClock::writer_ns = At(2021, 2, 1, 0, 0, 0, 100000000).time_since_epoch().count();
  logs::Infof("late");
  ASSERT_TRUE(WaitLines(root_ / "logs-2021-02-01.log", 1));
  EXPECT_EQ(ReadFile(root_ / "logs-2021-02-01.log").substr(0, 4 + 26), "[t] 2021/01/31 23:59:59.9     ");
  EXPECT_FALSE(fs::exists(root_ / "logs-2021-01-31.log"));
}

TEST_F(LogsTest, SavefileOffWritesStdoutAndNoFile) {
  // Not created by the test, so its absence at the end shows that nothing was made on disk.
  const fs::path dir = root_ / "never";
  logs::Init(dir.string(), "logs", 2, false, {"t"});
  // The check reads the line of the call two lines above it.
  // clang-format off
  const std::string out = CaptureStdout([] { logs::Infof("to stdout"); });
  EXPECT_EQ(out.substr(4 + 26), " [INF] {anonymous}::LogsTest_SavefileOffWritesStdoutAndNoFile_Test::TestBody::<lambda>(" +
                                    std::to_string(__LINE__ - 2) + "): to stdout\n");
  // clang-format on
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(LogsTest, FailedOpenDropsLineAndNextLineTriesAgain) {
  const fs::path blocker = root_ / "blocker";
  // A plain file in the path makes creating the directory below it fail until it is removed.
  std::ofstream(blocker) << "a file where the directory should be";
  const fs::path dir = blocker / "log";
  logs::Init(dir.string(), "logs", 2, true, {"t"});
  FakeClock::Hold(true);
  const int64_t calls = FakeClock::WriterCalls();
  logs::Infof("dropped");
  // The writer now holds "dropped" and is stopped before its open attempt. If calls is 7, read 8
  // belongs to this line and read 9 to "kept".
  ASSERT_TRUE(FakeClock::WaitWriterCalls(calls + 1));
  FakeClock::AllowThrough(calls + 1);
  // Once the writer reads the clock for the next line, the first one is done with.
  logs::Infof("kept");
  ASSERT_TRUE(FakeClock::WaitWriterCalls(calls + 2));
  // Removed while the writer is stopped on "kept", so the first line has surely failed and the
  // second will find the way free.
  fs::remove(blocker);
  FakeClock::Hold(false);
  ASSERT_TRUE(WaitLines(dir / "logs-2021-01-05.log", 1));
  const std::vector<std::string> lines = Lines(ReadFile(dir / "logs-2021-01-05.log"));
  // Exactly one line: the dropped one is not kept back and written later.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("): kept"), std::string::npos);
}

TEST_F(LogsTest, FullQueueBlocksCaller) {
  logs::Init(root_.string(), "logs", 2, true, {"t"});
  FakeClock::Hold(true);
  const int64_t calls = FakeClock::WriterCalls();
  logs::Infof("held by the writer");
  // Makes sure the first line has left the queue; otherwise it would take one of the 100 places
  // and the loop below would block the test.
  ASSERT_TRUE(FakeClock::WaitWriterCalls(calls + 1));
  for (int i = 0; i < 100; ++i) logs::Infof("queued %d", i);  // room for exactly these
  std::atomic<bool> returned{false};
  std::jthread extra([&] {
    // The flag starts false on a new thread. Without it, this thread's stamp would count as a
    // writer read and stop in the held clock, and the test would not show a full queue.
    tl_caller = true;
    logs::Infof("one too many");
    returned = true;
  });
  // A negative check needs a little time to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  // Has to come before the join, since the extra thread can't finish until the writer makes room.
  FakeClock::Hold(false);
  extra.join();
  EXPECT_TRUE(returned.load());
  // One held, 100 queued and one extra make 102.
  ASSERT_TRUE(WaitLines(root_ / "logs-2021-01-05.log", 102));
}

TEST_F(LogsTest, LongAndShortLinesReachTheFileWholeAndInOrder) {
  // Lines longer than the writer's gathering buffer, between short ones,
  // from a thread whose line storage then shrinks again.
  logs::Init(root_.string(), "logs", 2, true, {"t"});
  // Large and tiny sizes alternate, so the line storage must grow and shrink, and text left over
  // from a long line would show in the short one after it.
  const std::vector<size_t> sizes = {10, 200000, 5, 70000, 1, 300000, 64 * 1024, 20};
  std::vector<std::string> messages;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each message repeats its own letter, 'a' for the first and 'b' for the second, so mixed or
    // swapped lines don't compare equal.
    messages.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    logs::Infof("%s", messages.back());
  }
  const fs::path file = root_ / "logs-2021-01-05.log";
  ASSERT_TRUE(WaitLines(file, sizes.size()));
  const std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    const size_t at = lines[i].find("): ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(lines[i].rfind("[t] 2021/01/05 14:15:35        [INF] ", 0), 0u);
    // Compared as a bool, so a failure doesn't print hundreds of thousands of characters.
    EXPECT_TRUE(lines[i].compare(at + 3, std::string::npos, messages[i]) == 0);
  }
}

TEST_F(LogsTest, InitChangesFileWhileLinesFlow) {
  logs::Init(root_.string(), "old", 2, true, {"A"});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::atomic<int> total{0};
  std::atomic<bool> switched{false};
  {
    // The jthreads join when this block ends, so the marker logged after it follows every line of
    // theirs.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        tl_caller = true;
        for (int i = 0; i < kPerThread; ++i) {
          // A line formed after Init returned must not reach the old file.
          const bool after = switched.load();
          logs::Infof("t%d seq %d %s", t, i, after ? "after" : "before");
          ++total;
        }
      });
    }
    while (total.load() < kThreads * kPerThread / 3) std::this_thread::yield();
    // Called once a third of the 12000 lines have been logged, so the change falls in the middle
    // of the traffic.
    logs::Init(root_.string(), "new", 2, true, {"B"});
    // Set after Init has returned: a line saying "after" was therefore surely formed under the new
    // settings.
    switched = true;
  }
  logs::Infof("marker");
  const fs::path old_file = root_ / "old-2021-01-05.log";
  const fs::path new_file = root_ / "new-2021-01-05.log";
  ASSERT_TRUE(WaitLines(new_file, 1));
  // The two files together must hold 12000 lines and the marker, so 5000 in the old file means
  // 7001 here. The count relies on the old file no longer growing once the new one has a line.
  ASSERT_TRUE(WaitLines(new_file, static_cast<size_t>(kThreads * kPerThread + 1) - CountLines(old_file)));
  // The start values keep the last comparison valid for a thread with lines in just one file: with
  // none in the old file it is -1 < 0, with all of them there 2999 < 3000.
  std::vector<int> last_old(kThreads, -1), first_new(kThreads, kPerThread), count(kThreads, 0);
  for (const auto& [file, is_old] : {std::pair{old_file, true}, std::pair{new_file, false}}) {
    for (const std::string& l : Lines(ReadFile(file))) {
      const bool prefix_a = l.rfind("[A] ", 0) == 0;
      // Either prefix may appear in the new file, since a line formed before the switch can be
      // written after it. In the old file only "[A]" is accepted.
      ASSERT_TRUE(prefix_a || l.rfind("[B] ", 0) == 0) << l;
      if (l.find("): marker") != std::string::npos) continue;
      int t = -1, seq = -1;
      char phase[16] = {};
      const size_t at = l.find("): t");
      ASSERT_NE(at, std::string::npos) << l;
      // %15s leaves room for the terminating zero in the 16 bytes of phase.
      ASSERT_EQ(std::sscanf(l.c_str() + at + 3, "t%d seq %d %15s", &t, &seq, phase), 3) << l;
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      ++count[t];
      if (is_old) {
        EXPECT_TRUE(prefix_a) << "new settings reached the old file: " << l;
        EXPECT_STREQ(phase, "before") << l;
        EXPECT_GT(seq, last_old[t]) << l;
        last_old[t] = seq;
      } else {
        first_new[t] = std::min(first_new[t], seq);
      }
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    // Any lost or doubled line shifts this count.
    EXPECT_EQ(count[t], kPerThread);
    EXPECT_LT(last_old[t], first_new[t]);  // once switched, a thread's lines stay in the new file
  }
}

// Lines still queued when the process ends normally reach the file.
TEST(LogsExit, QueueIsDrainedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = SharedTempDir("LOGS_TEST_EXIT_DIR");
  // The child queues 501 lines and exits at once without waiting, so lines not yet written depend
  // on the logger's work during std::exit.
  EXPECT_EXIT(
      {
        logs::Init(dir.string(), "logs", 2, true);
        for (int i = 0; i < 500; ++i) logs::Infof("filler %d", i);
        logs::Errorf("server start failed when mysql init:%v", base::Error::New("refused"));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines;
  // Reads whatever files are there, because this test sets no clock and can't know the day in the
  // name.
  for (const auto& e : fs::directory_iterator(dir)) {
    for (std::string& l : Lines(ReadFile(e.path()))) lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), 501u);
  // The error was logged last, so finding it at the end shows that draining keeps the order.
  EXPECT_NE(lines.back().find("[ERR] {anonymous}::LogsExit_QueueIsDrainedAtExit_Test::TestBody("), std::string::npos);
  EXPECT_NE(lines.back().find("): server start failed when mysql init:refused"), std::string::npos);
  fs::remove_all(dir);
  unsetenv("LOGS_TEST_EXIT_DIR");
}

}  // namespace
