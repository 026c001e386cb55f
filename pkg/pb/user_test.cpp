#include "pkg/pb/user.h"
#include "lib/tarnel/protocol/testing/schema_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "lib/tarnel/protocol/registry.h"

namespace pb {
namespace {

namespace gpb = google::protobuf;

using protocol::testing::Hex;

// EXPECT does not stop the test, so the bytes are returned even when a check here has failed.
std::string Encode(const User& u) {
  auto r = u.Marshal();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.size(), u.Size());
  return r.value;
}

TEST(User, Encodings) {
  // In the -1 case, 10 is the tag (field 2, varint). The value is sign-extended to 64 bits, which
  // at seven bits a byte takes ten bytes: nine ff and a last 01.
  struct Case {
    const char* name;
    User user;
    std::string want;
  } cases[] = {
      {"all zero", User{}, ""},
      {"AppID -1 takes ten bytes", User{.AppID = -1}, "10 ff ff ff ff ff ff ff ff ff 01"},
      {"every field in number order",
       User{.ID = 1, .AppID = 2, .Region = "r", .ChannelID = 4, .HallID = 5, .Token = "t", .Version = "v"},
       "08 01 10 02 1a 01 72 20 04 28 05 32 01 74 3a 01 76"},
      {"unknown fields after known", User{.ID = 1, .unknown_fields = "\x98\x06\x01"}, "08 01 98 06 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string enc = Encode(c.user);
    EXPECT_EQ(Hex(enc), c.want);
    User back;
    ASSERT_FALSE(back.Unmarshal(enc));
    EXPECT_EQ(back, c.user);
  }
}

TEST(User, UnmarshalMergesAndRefusesBadInput) {
  User u{.ID = 1, .Region = "r"};
  ASSERT_FALSE(u.Unmarshal(std::string("\x08\x02\x32\x01t\xa0\x06\x07", 8)));
  EXPECT_EQ(u, (User{.ID = 2, .Region = "r", .Token = "t", .unknown_fields = "\xa0\x06\x07"}));
  User before = u;
  EXPECT_TRUE(
      u.Unmarshal("\x1a\x05"
                  "ab"));                            // cut off: five bytes announced, two there
  EXPECT_TRUE(u.Unmarshal(std::string("\x08", 1)));  // cut off in a varint
  EXPECT_EQ(u, before);
  u.DiscardUnknown();
  EXPECT_TRUE(u.unknown_fields.empty());
  u.Merge(User{.AppID = 3, .Token = ""});
  EXPECT_EQ(u, (User{.ID = 2, .AppID = 3, .Region = "r", .Token = "t"}));
  u.Reset();
  EXPECT_EQ(u, User{});
}

TEST(User, AccessorsAnswerForNull) {
  const User* none = nullptr;
  EXPECT_EQ(GetToken(none), "");
  EXPECT_EQ(GetRegion(none), "");
  EXPECT_EQ(GetVersion(none), "");
  EXPECT_EQ(GetID(none), 0u);
  EXPECT_EQ(GetAppID(none), 0);
  EXPECT_EQ(GetChannelID(none), 0);
  EXPECT_EQ(GetHallID(none), 0);
  User u{.HallID = 7, .Token = "x"};
  EXPECT_EQ(GetToken(&u), "x");
  EXPECT_EQ(u.GetHallID(), 7);
}

TEST(User, RegisteredWithTheSchemaFileInTheTree) {
  Init();
  // A repeated Init must do no harm.
  Init();
  const gpb::Descriptor* d = protocol::Registry::Global().FindMessageTypeByName("pb.User");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "user.proto");
  EXPECT_EQ(d->index(), 0);

  gpb::FileDescriptorSet set;
  ASSERT_EQ(protocol::testing::ReadDescriptorSet(USER_DESC, &set), "");

  auto [gz, path] = User::Descriptor();
  EXPECT_EQ(path, std::vector<int>{0});
  EXPECT_EQ(gz, protocol::Registry::Global().FileDescriptorBytes("user.proto"));
  auto plain = protocol::GzipDecompress(gz);
  ASSERT_FALSE(plain.err);
  gpb::FileDescriptorProto registered;
  ASSERT_TRUE(registered.ParseFromString(plain.value));
  std::string diff;
  gpb::util::MessageDifferencer differ;
  // Must be set before Compare, which fills diff for the failure message.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(set.file(0), registered)) << diff;
}

TEST(User, StringIsTheRuntimeTextForm) { EXPECT_EQ((User{.ID = 3, .Token = "t"}).String(), R"(ID: 3 Token: "t")"); }

}  // namespace
}  // namespace pb
