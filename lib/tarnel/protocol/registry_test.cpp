/*
 * Exercises the schema registry and the gzip helpers through what the rpcdata codec registers: the
 * type names and their order, the stored descriptor bytes, and the refusals. The registry tests
 * call Init() first and then inspect the one process-wide Registry, so they share its state and
 * must not depend on it being empty. The hand-built descriptor is judged against an independent
 * one that ReadDescriptorSet loads from RPCDATA_DESC. The gzip test needs no registry.
 */
#include "lib/tarnel/protocol/registry.h"

#include <gtest/gtest.h>

#include "lib/tarnel/protocol/testing/schema_util.h"

#include <fstream>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "lib/tarnel/protocol/rpcdata.h"

namespace protocol {
namespace {

namespace gpb = google::protobuf;

TEST(Registry, RpcdataTypesInFileOrderWithEntriesAfterTheirMessage) {
  Init();
  Init();  // a second call changes nothing
  std::vector<std::string> names = Registry::Global().TypeNames();
  std::vector<std::string> ours;
  // Other packages may record types in the same registry, so names without the "protocol." prefix
  // are dropped; rfind with position 0 is a plain prefix test.
  for (const std::string& n : names) {
    if (n.rfind("protocol.", 0) == 0) ours.push_back(n);
  }
  // A message comes first, its map entry types follow in field order, and then the next message.
  // DataValue is last although earlier messages refer to it.
  const std::vector<std::string> want = {"protocol.FromHall",
                                         "protocol.FromHall.HallOperatedPropsEntry",
                                         "protocol.ToHall",
                                         "protocol.ToHall.HallOperatedPropsEntry",
                                         "protocol.ToHall.PropsToOperateEntry",
                                         "protocol.ToHallReply",
                                         "protocol.ReplyCommon",
                                         "protocol.ArgSmsCaptcha",
                                         "protocol.ArgKafka",
                                         "protocol.ArgPromotionUpdateData",
                                         "protocol.ArgPromotionUpdateData.DataEntry",
                                         "protocol.ArgSLS",
                                         "protocol.ArgSLS.DataEntry",
                                         "protocol.ArgWhereUser",
                                         "protocol.ReplyWhereUser",
                                         "protocol.ArgCmdMsg",
                                         "protocol.ArgAddUserRelation",
                                         "protocol.ArgGetProp",
                                         "protocol.ArgGetProp.DataEntry",
                                         "protocol.ReplyGetProp",
                                         "protocol.ReplyGetProp.DataEntry",
                                         "protocol.ArgOpData",
                                         "protocol.ArgOpData.DataEntry",
                                         "protocol.ReplyOpData",
                                         "protocol.ReplyOpData.DataEntry",
                                         "protocol.DataValue"};
  EXPECT_EQ(ours, want);
  for (const std::string& n : want) {
    SCOPED_TRACE(n);
    const gpb::Descriptor* d = Registry::Global().FindMessageTypeByName(n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->full_name(), n);
    // The size test runs first, so the unsigned subtraction cannot wrap for a short name.
    EXPECT_EQ(d->options().map_entry(), n.size() > 5 && n.substr(n.size() - 5) == "Entry");
    EXPECT_NE(Registry::Global().NewMessage(n), nullptr);
  }
  EXPECT_EQ(Registry::Global().FindMessageTypeByName("protocol.Missing"), nullptr);
  EXPECT_EQ(Registry::Global().NewMessage("protocol.Missing"), nullptr);
}

TEST(Registry, DescriptorIsTheSchemaFileInTheTree) {
  Init();
  // What protoc reads from rpcdata.proto.
  gpb::FileDescriptorSet set;
  ASSERT_EQ(protocol::testing::ReadDescriptorSet(RPCDATA_DESC, &set), "");

  // What the codec registered, stored gzip-compressed.
  std::string_view gz = Registry::Global().FileDescriptorBytes("rpcdata.proto");
  ASSERT_GE(gz.size(), 2u);
  // 1f 8b are the two identification bytes that open a gzip stream.
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gz, FileDescriptorRpcdata());
  EXPECT_EQ(FromHall::Descriptor().first, gz);
  // Indexes count from 0, so the last of the 17 messages has 16.
  EXPECT_EQ(DataValue::Descriptor().second, std::vector<int>{16});
  auto plain = GzipDecompress(gz);
  ASSERT_FALSE(plain.err) << plain.err.text();
  gpb::FileDescriptorProto registered;
  ASSERT_TRUE(registered.ParseFromString(plain.value));

  std::string diff;
  // Messages are compared field by field, so a different byte order in the serialized form would
  // not matter. The report string has to be attached before Compare fills it.
  gpb::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(set.file(0), registered)) << diff;

  const gpb::FileDescriptor* file = Registry::Global().FindFileByName("rpcdata.proto");
  ASSERT_NE(file, nullptr);
  // Nested map entries are not top-level messages: 26 recorded names less 9 entries leave 17.
  EXPECT_EQ(file->message_type_count(), 17);
  EXPECT_EQ(file->message_type(9)->name(), "ReplyWhereUser");
  // Number 3 is not used in this message, so the third field carries number 4.
  EXPECT_EQ(file->message_type(9)->FindFieldByName("Session")->number(), 4);
}

// RegisterFile returns an error, so true means refused here, while RegisterType reports a
// duplicate with false.
TEST(Registry, RefusesBadAndRepeatedFiles) {
  Init();
  Registry& reg = Registry::Global();
  EXPECT_TRUE(reg.RegisterFile("rpcdata.proto", FileDescriptorRpcdata()));  // already there
  EXPECT_TRUE(reg.RegisterFile("x.proto", "not gzip"));
  gpb::FileDescriptorProto named;
  named.set_name("y.proto");
  EXPECT_TRUE(reg.RegisterFile("x.proto", GzipCompress(named.SerializeAsString())));  // name mismatch
  gpb::FileDescriptorProto broken;
  broken.set_name("z.proto");
  // This field has a name but no number or type. The file still inflates and parses, so it is the
  // descriptor pool that refuses it.
  broken.add_message_type()->add_field()->set_name("no_type");
  EXPECT_TRUE(reg.RegisterFile("z.proto", GzipCompress(broken.SerializeAsString())));
  EXPECT_EQ(reg.FindFileByName("z.proto"), nullptr);
  EXPECT_FALSE(reg.RegisterType("protocol.FromHall"));  // duplicate name
}

TEST(Gzip, RoundTripAndCorruption) {
  std::string data(5000, 'a');
  data += "tail";
  std::string gz = GzipCompress(data);
  EXPECT_LT(gz.size(), data.size());
  auto back = GzipDecompress(gz);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, data);
  // A gzip stream ends with an 8-byte trailer of checksum and length. Cutting 3 bytes leaves the
  // compressed data whole and the trailer incomplete, which must still count as an error.
  EXPECT_TRUE(GzipDecompress(gz.substr(0, gz.size() - 3)).err);
  // Empty input is an error, not an empty result, as even empty data has a gzip header.
  EXPECT_TRUE(GzipDecompress("").err);
}

}  // namespace
}  // namespace protocol
