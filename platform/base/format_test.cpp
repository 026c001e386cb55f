/*
 * Pins the exact texts the formatter gives and checks the type descriptions, errors and whole-text
 * output it is built on. Two small record types serve both the %v expectations and the test that
 * reaches fields through their TypeDesc, so their field lists decide printed texts as well as the
 * indexes used. Most tests compare one finished string with a literal. The last one sends long
 * lines through a pipe from several threads and inspects what comes out.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/record.h"

namespace demo {
struct Inner {
  std::string Dir;
  int64_t Level = 0;
  bool SaveFile = false;
};
// The order of this list sets the print order and the indexes in TypeDesc::fields: Dir is 0, Level
// 1, SaveFile 2.
BASE_RECORD(Inner, BASE_FIELD(Dir, R"(yaml:"dir" json:"dir,omitempty")"), BASE_FIELD(Level, R"(yaml:"level")"),
            BASE_FIELD(SaveFile, R"(yaml:"savefile")"))

struct Outer {
  int64_t Port = 0;
  std::vector<std::string> Brokers;
  std::map<uint32_t, int64_t> Mount;
  std::shared_ptr<Inner> Log;
};
// Mount must stay at index 2 and Log at 3, since the record test fetches them by number. An empty
// tag does not affect printing, which takes the field name.
BASE_RECORD(Outer, BASE_FIELD(Port, R"(yaml:"port")"), BASE_FIELD(Brokers, ""), BASE_FIELD(Mount, ""),
            BASE_FIELD(Log, R"(yaml:"log")"))
}  // namespace demo

namespace base {
namespace {

TEST(Sprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  };
  // Widths count characters, sign included: -42 under %05d gives -0042, and two three-byte
  // characters under %-4s get two blanks. Exponent form starts at exponent 6, so 100000.0 stays
  // plain while 1e6 does not. The literal after \xff is split because a hex escape would otherwise
  // swallow the letters a and b.
  const Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7), "42|   42|42   |-0042|+7"},
      {Sprintf("%04d-%02d-%02d", 2021, 1, 5), "2021-01-05"},
      {Sprintf("%s|%-6s|%6s|%.2s", "ab", "ab", "ab", "abcdef"), "ab|ab    |    ab|ab"},
      {Sprintf("%-26s|", "2021/01/05 14:15:35.1"), "2021/01/05 14:15:35.1     |"},
      {Sprintf("%-4s|", "区域"), "区域  |"},
      {Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      // A precision counts characters, an ill-formed byte as one.
      {Sprintf("%.3q", std::string("h\xc3\xa9llo")), "\"h\xc3\xa9l\""},
      {Sprintf("%.2q", std::string("\xff"
                                   "ab")),
       "\"\\xffa\""},
      {Sprintf("%v %v %v", true, 1.5, 0.1 + 0.2), "true 1.5 0.30000000000000004"},
      {Sprintf("%v %v %v %v %v", 1e21, 1e-5, 1e6, 100000.0, 1234567.0), "1e+21 1e-05 1e+06 100000 1.234567e+06"},
      {Sprintf("%.2f %x %X", 3.14159, 255, 255), "3.14 ff FF"},
      {Sprintf("100%% %c", 'A'), "100% A"},
      {Sprintf("%v", uint32_t{4294967295u}), "4294967295"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d|%v|%v|%d", INT64_MIN, UINT64_MAX, 0, -7), "-9223372036854775808|18446744073709551615|0|-7"},
      {Sprintf("% d|%+d|%.3d|%#x|%+v", 5, 5, 5, 255, 5), " 5|+5|005|0xff|5"},
      {Sprintf("%d %v"), "%!d(MISSING) %!v(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%v|%s", Error(), Error::New("boom")), "<nil>|boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, DefaultFormsOfCompositeValues) {
  // The iteration order of an unordered_map is unspecified, so this text can match only because
  // the formatter sorts the keys.
  std::unordered_map<std::string, std::string> event{{"uuid", "u1"}, {"flag", "3"}, {"clubid", "9"}};
  EXPECT_EQ(Sprintf("data:%v", event), "data:map[clubid:9 flag:3 uuid:u1]");
  // Keys order as numbers, 2 before 10; as texts they would come the other way round.
  std::map<uint32_t, int64_t> mount{{10, 1}, {2, 5}};
  EXPECT_EQ(Sprintf("%v", mount), "map[2:5 10:1]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a:1", "b:2"}), "[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");

  auto log = std::make_shared<demo::Inner>(demo::Inner{"../log", 2, true});
  // The outer braces are literal format text; the inner &{...} comes from the shared pointer.
  EXPECT_EQ(Sprintf(" Log:{%+v}", log), " Log:{&{Dir:../log Level:2 SaveFile:true}}");
  EXPECT_EQ(Sprintf("%v", log), "&{../log 2 true}");
  EXPECT_EQ(Sprintf("%v", *log), "{../log 2 true}");
  EXPECT_EQ(Sprintf("%+v", std::shared_ptr<demo::Inner>()), "<nil>");

  demo::Outer o{8080, {"k1:9092", "k2:9092"}, {{7, 1}}, nullptr};
  EXPECT_EQ(Sprintf("%+v", o), "{Port:8080 Brokers:[k1:9092 k2:9092] Mount:map[7:1] Log:<nil>}");
  o.Log = log;
  // A raw pointer takes Write's pointer branch, which adds the & itself and then describes the
  // pointee; the shared Log inside gets its own &.
  EXPECT_EQ(Sprintf("%v", &o), "&{8080 [k1:9092 k2:9092] map[7:1] &{../log 2 true}}");
  EXPECT_EQ(Sprintf("%v", std::optional<int>()), "<nil>");
  // Write tests a raw pointer for null before it looks at the pointee's description.
  EXPECT_EQ(Sprintf("%v", static_cast<const demo::Inner*>(nullptr)), "<nil>");
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  // Only 1 and 2 are neighbours without a text on either side, so only they get a blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
  // An Error does not count as a text here, so the blank appears; Sprintln below puts blanks
  // beside texts too.
  EXPECT_EQ(Sprint(Error::New("x"), 1), "x 1");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

TEST(Record, TagsAndFieldAccess) {
  const TypeDesc* t = TypeOf<demo::Inner>();
  ASSERT_EQ(t->kind, Kind::kRecord);
  ASSERT_EQ(t->fields.size(), 3u);
  bool present = false;
  // The tag holds "dir,omitempty"; the value ends at the comma.
  EXPECT_EQ(t->fields[0].Tag("json", &present), "dir");
  EXPECT_TRUE(present);
  EXPECT_EQ(t->fields[0].Tag("sql", &present), "");
  EXPECT_FALSE(present);
  demo::Inner in;
  *static_cast<int64_t*>(t->fields[1].Addr(&in)) = 3;
  EXPECT_EQ(in.Level, 3);

  const TypeDesc* ot = TypeOf<demo::Outer>();
  demo::Outer o;
  const TypeDesc* pt = ot->fields[3].type();
  ASSERT_EQ(pt->kind, Kind::kPointer);
  EXPECT_EQ(pt->deref(&o.Log), nullptr);
  // The shared pointer in o.Log owns the new record, so the raw pointer is valid only while o.Log
  // keeps it.
  auto* made = static_cast<demo::Inner*>(pt->make(&o.Log));
  made->Dir = "x";
  EXPECT_EQ(o.Log->Dir, "x");
  const TypeDesc* mt = ot->fields[2].type();
  // insert reads the key through a void pointer as the map's key type, so this variable must be
  // exactly uint32_t.
  uint32_t key = 5;
  *static_cast<int64_t*>(mt->insert(&o.Mount, &key)) = 9;
  EXPECT_EQ(o.Mount.at(5), 9);
}

TEST(Error, IdentityAndWrapping) {
  Error sentinel = Error::New("sql: no rows in result set");
  Error wrapped = Error::Wrap(sentinel, "GetOne: sql: no rows in result set");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Is compares identity, not text: an equal message made separately does not match.
  EXPECT_FALSE(Error::New("sql: no rows in result set").Is(sentinel));
  EXPECT_FALSE(Error().Is(sentinel));
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Errorf("code %d", 5).text(), "code 5");
}

}  // namespace
}  // namespace base

namespace base {
namespace {
TEST(Sprintf, FloatSignsAndExponents) {
  // Exponents have at least two digits, so 1.5e-7 prints e-07 while 2e100 keeps three.
  EXPECT_EQ(Sprintf("%+.1f|% .1f|%+v|%v|%v", 2.5, 2.5, -1.0, 1.5e-7, 2e100), "+2.5| 2.5|-1|1.5e-07|2e+100");
}
}  // namespace
}  // namespace base

namespace base {
namespace {
TEST(Record, IntegerLoadAndStoreKeepTheFieldWidth) {
  int8_t i8 = 0;
  // 300 is 256 + 44, and the low eight bits keep 44. Likewise 200 has the sign bit set in eight
  // bits and reads back as 200 - 256 = -56.
  StoreInteger(Kind::kInt8, &i8, 300);
  EXPECT_EQ(i8, 44);
  StoreInteger(Kind::kInt8, &i8, static_cast<uint64_t>(int64_t{200}));
  EXPECT_EQ(i8, -56);
  EXPECT_EQ(LoadSigned(Kind::kInt8, &i8), -56);
  uint32_t u32 = 0;
  StoreInteger(Kind::kUint32, &u32, static_cast<uint64_t>(int64_t{-1}));
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(LoadUnsigned(Kind::kUint32, &u32), 4294967295u);
  int64_t i64 = 0;
  StoreInteger(Kind::kInt64, &i64, static_cast<uint64_t>(INT64_MIN));
  EXPECT_EQ(LoadSigned(Kind::kInt64, &i64), INT64_MIN);
}
}  // namespace
}  // namespace base

namespace base {
namespace {

// Lines far longer than a pipe's atomic write, written by many threads at
// once into one pipe, arrive whole: each line is one thread's letter
// throughout.
TEST(WriteAll, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 8, kLines = 20;
  constexpr size_t kLength = 20000;
  std::string got;
  // The reader must run alongside the writers: 160 lines of 20001 bytes are about 3.2 MB, more
  // than a pipe holds by default, so the writes would block. It stops when read returns 0, which
  // needs the write end closed.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  {
    // The jthreads join when this scope ends, so no writer is still using the descriptor when it
    // is closed.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string line = std::string(kLength, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) fmt_detail::WriteAll(fds[1], line);
      });
    }
  }
  ::close(fds[1]);
  // Only after this join may the main thread read got, which has no lock.
  reader.join();
  ::close(fds[0]);
  size_t lines = 0;
  for (size_t at = 0; at < got.size(); ++lines) {
    const size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(got.data() + at, end - at);
    // A wrong length shows a line cut or run together; the letter check below finds mixing that
    // kept the length.
    ASSERT_EQ(line.size(), kLength) << "line " << lines << " was cut";
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "line " << lines << " mixes two writers";
    at = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace base
