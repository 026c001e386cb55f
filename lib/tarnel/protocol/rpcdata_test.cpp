/*
 * Checks the encoding, decoding and helpers of the protocol messages against bytes written out by
 * hand. Input is built with Bytes and passed through Encode, Decode or a direct Unmarshal call,
 * and results are compared as hex text, as message values or as error text. Larger tests run a
 * table whose cases carry a name for SCOPED_TRACE, and ForEachMessage puts one check to the
 * message types in turn. The decoding tests rest on two rules: Unmarshal adds to what a message
 * already holds, and an element of a repeated or map field enters the message once it has been
 * read whole.
 */
#include "lib/tarnel/protocol/rpcdata.h"
#include "lib/tarnel/protocol/testing/schema_util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace protocol {
namespace {

using protocol::testing::Hex;

// Takes ints, not chars, so that a case can list 0xff in braces without a narrowing error where
// char is signed. The result is built byte by byte, so zero bytes inside it are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Marshals m and also checks that Size() predicts the exact number of bytes, so each test that
// encodes through here covers Size() as well. It uses EXPECT because the ASSERT macros need a
// function that returns void.
template <class M>
std::string Encode(const M& m) {
  auto r = m.Marshal();
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.size(), m.Size());
  return r.value;
}

// Decodes into a fresh message, so the result holds what data gives and nothing else. Tests of
// merging or of failing input call Unmarshal themselves, since an error here counts as a test
// failure.
template <class M>
M Decode(std::string_view data) {
  M m;
  base::Error err = m.Unmarshal(data);
  EXPECT_FALSE(err) << err.text();
  return m;
}

// Runs f with a default instance of every message type.
template <class F>
void ForEachMessage(F f) {
  // The order matters: ZeroMessagesEncodeToNothing counts the calls from 0 and expects call n to
  // get the message whose Descriptor() path is {n}. A message type added to the schema has to be
  // added here at its own index.
  f(FromHall{}), f(ToHall{}), f(ToHallReply{}), f(ReplyCommon{}), f(ArgSmsCaptcha{}), f(ArgKafka{}),
      f(ArgPromotionUpdateData{}), f(ArgSLS{}), f(ArgWhereUser{}), f(ReplyWhereUser{}), f(ArgCmdMsg{}),
      f(ArgAddUserRelation{}), f(ArgGetProp{}), f(ReplyGetProp{}), f(ArgOpData{}), f(ReplyOpData{}), f(DataValue{});
}

TEST(RpcdataEncode, ZeroMessagesEncodeToNothing) {
  int index = 0;
  ForEachMessage([&](auto m) {
    SCOPED_TRACE(std::string(m.kFullName));
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_EQ(Encode(m), "");
    EXPECT_EQ(decltype(m)::Descriptor().second, std::vector<int>{index});
    ++index;
  });
  // Guards against a type dropped from ForEachMessage at the end of the list, which the index
  // check inside the loop would not notice.
  EXPECT_EQ(index, 17);
  // Zero and empty members are skipped, also when some members are set.
  FromHall h;
  h.UserID = 0;
  h.Session = "";
  h.GUID = "";
  EXPECT_EQ(h.Size(), 0u);
}

TEST(RpcdataEncode, ExactBytes) {
  ReplyWhereUser where;
  where.Session = "ab";
  ToHall to;
  to.Result = -1;
  FromHall from;
  // A zero scalar member is left out, but a map entry with a zero value is still written with key
  // and value, because the presence of the key is itself data.
  from.HallOperatedProps[5] = 0;
  ArgGetProp get;
  get.DataIDs = {1, 2, 3};
  ReplyOpData null_value;
  // An absent value and an empty DataValue differ on the wire: the first gives an entry with the
  // key alone (08 07), the second adds a value of length zero (12 00). Decoding needs that
  // difference to restore the optional.
  null_value.Data[7] = std::nullopt;
  ReplyOpData empty_value;
  empty_value.Data[7] = DataValue{};
  ReplyOpData full_value;
  // Traced for the expected bytes: Value gives 08 02, Before gives 10 and a ten-byte varint, and
  // After is skipped as zero, so the DataValue is 2 + 11 = 13 bytes (0d). The entry adds 08 01 and
  // 12 0d, which makes 17 (11).
  full_value.Data[1] = DataValue{.Value = 2, .Before = -1, .After = 0};
  ArgOpData op;
  op.Ext = {"a", "", "b"};
  ArgSLS sls;
  sls.Table = "t";
  sls.Data[""] = "";
  FromHall order;  // fields come out in ascending number order
  order.FromHallData = "z";
  order.UserID = 300;
  order.Session = "s";
  order.GUID = "g";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"ReplyWhereUser.Session under field 4", Encode(where), "22 02 61 62"},
      {"ToHall.Result -1 takes ten bytes", Encode(to), "38 ff ff ff ff ff ff ff ff ff 01"},
      {"map entry keeps zero value", Encode(from), "5a 04 08 05 10 00"},
      {"packed DataIDs", Encode(get), "12 03 01 02 03"},
      {"absent DataValue gives the key alone", Encode(null_value), "0a 02 08 07"},
      {"empty DataValue is written", Encode(empty_value), "0a 04 08 07 12 00"},
      {"nested DataValue", Encode(full_value), "0a 11 08 01 12 0d 08 02 10 ff ff ff ff ff ff ff ff ff 01"},
      {"repeated Ext keeps empty texts", Encode(op), "22 01 61 22 00 22 01 62"},
      {"string map writes empty key and value", Encode(sls), "0a 01 74 12 04 0a 00 12 00"},
      {"ascending field order", Encode(order), "08 ac 02 22 01 73 4a 01 67 6a 01 7a"},
  };
  // Comparing the hex text, not the raw strings, makes a failure show readable byte pairs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), c.want);
  }
}

TEST(RpcdataDecode, PackedAndUnpackedDataIDsAgree) {
  ArgGetProp packed = Decode<ArgGetProp>(Bytes({0x12, 0x03, 0x01, 0x02, 0x03}));
  // Both inputs address field 2 and differ in wire type: 12 is 2 * 8 + 2, one length-delimited
  // run, while 10 is 2 * 8 + 0, one varint per element. A decoder has to accept either form
  // whichever one Marshal writes.
  ArgGetProp unpacked = Decode<ArgGetProp>(Bytes({0x10, 0x01, 0x10, 0x02, 0x10, 0x03}));
  EXPECT_EQ(packed.DataIDs, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(unpacked, packed);
  // Both forms append to what is there.
  ASSERT_FALSE(packed.Unmarshal(Bytes({0x10, 0x09, 0x12, 0x02, 0x7f, 0x00})));
  // The run 12 02 7f 00 ends in a zero, which has to stay: skipping zeros applies to single
  // members, not to elements of a repeated field.
  EXPECT_EQ(packed.DataIDs, (std::vector<int32_t>{1, 2, 3, 9, 127, 0}));
}

TEST(RpcdataDecode, UnknownFieldIsKeptAndWrittenLast) {
  const std::string unknown = Bytes({0x98, 0x06, 0x2a});  // field 99, wire type 0, value 42
  // Tag 98 06 is 0x18 + 6 * 128 = 792, which is 99 * 8 + 0. The bytes are stored with their tag,
  // so Marshal can copy them out again unchanged.
  ForEachMessage([&](auto m) {
    SCOPED_TRACE(std::string(m.kFullName));
    ASSERT_FALSE(m.Unmarshal(unknown));
    EXPECT_EQ(m.unknown_fields, unknown);
    EXPECT_EQ(Encode(m), unknown);
  });
  // The unknown field comes first in the input but last in the output: its place among the known
  // fields is not remembered, only its bytes.
  FromHall h = Decode<FromHall>(unknown + Bytes({0x08, 0x01}));
  EXPECT_EQ(h.UserID, 1u);
  EXPECT_EQ(Hex(Encode(h)), "08 01 98 06 2a");
  // A group, a fixed64 and a fixed32 are kept whole.
  const std::string more = Bytes({0xa3, 0x06, 0x08, 0x01, 0xa4, 0x06,           // group 100 holding field 1
                                  0x79, 1,    2,    3,    4,    5,    6, 7, 8,  // field 15, fixed64
                                  0x8d, 0x01, 1,    2,    3,    4});            // field 17, fixed32
  DataValue v = Decode<DataValue>(more);
  EXPECT_EQ(v.unknown_fields, more);
  v.Reset();
  EXPECT_EQ(v, DataValue{});
}

TEST(RpcdataDecode, Errors) {
  // Holds ten bytes with the continuation bit set; the cases append 01 as the eleventh. A 64-bit
  // varint has at most ten bytes, so the ten alone are already an overflow, as the check after the
  // loop shows by leaving out the 01.
  const std::string eleven(10, '\xff');
  struct Case {
    const char* name;
    std::string input;
    std::function<base::Error(std::string_view)> decode;
    std::string want;
  };
  // Wraps a message in a closure so that cases of different message types fit the one decode
  // member. The closure owns its copy of m and must be mutable, because Unmarshal changes the
  // message.
  auto into = [](auto m) { return [m](std::string_view in) mutable { return m.Unmarshal(in); }; };
  // Several cases test where reading has to stop. In "varint crosses nested end" the DataValue is
  // the two bytes 08 80, and the 01 behind it would complete the varint; the read must be bounded
  // by the nested length, not by the end of the input. In "negative field number" the tag is 2^35
  // - 8, and shifting it right by 3 gives 2^32 - 1, which is -1 as a 32-bit number. The "length
  // past the largest offset" case has a positive length, 2^63 - 1, but adding the current offset
  // to it overflows.
  Case cases[] = {
      {"end group at top", Bytes({0x0c}), into(DataValue{}), "proto: DataValue: wiretype end group for non-group"},
      {"end group, other message", Bytes({0x0c}), into(ArgKafka{}),
       "proto: ArgKafka: wiretype end group for non-group"},
      {"field 0", Bytes({0x02}), into(ArgSLS{}), "proto: ArgSLS: illegal tag 0 (wire type 2)"},
      {"negative field number", Bytes({0xf8, 0xff, 0xff, 0xff, 0x7f}), into(FromHall{}),
       "proto: FromHall: illegal tag -1 (wire type 0)"},
      {"wrong wire type uses member name", Bytes({0x08, 0x01}), into(ArgSLS{}),
       "proto: wrong wireType = 0 for field Table"},
      {"wrong wire type scalar", Bytes({0x0a, 0x00}), into(FromHall{}), "proto: wrong wireType = 2 for field UserID"},
      {"wrong wire type map", Bytes({0x5d, 0, 0, 0, 0}), into(FromHall{}),
       "proto: wrong wireType = 5 for field HallOperatedProps"},
      {"wrong wire type packed", Bytes({0x11}), into(ArgGetProp{}), "proto: wrong wireType = 1 for field DataIDs"},
      {"cut in payload", Bytes({0x22, 0x05, 0x61, 0x62}), into(FromHall{}), "unexpected EOF"},
      {"cut in varint", Bytes({0x08, 0x80}), into(FromHall{}), "unexpected EOF"},
      {"cut in tag", Bytes({0x80}), into(FromHall{}), "unexpected EOF"},
      {"cut in unknown fixed64", Bytes({0x79, 1, 2}), into(FromHall{}), "unexpected EOF"},
      {"cut in map entry", Bytes({0x5a, 0x04, 0x08, 0x05}), into(FromHall{}), "unexpected EOF"},
      {"key varint crosses entry end", Bytes({0x5a, 0x01, 0x08, 0x05}), into(FromHall{}), "unexpected EOF"},
      // The same inside a nested message with more input behind it, which
      // the bytes after the nested end would complete.
      {"varint crosses nested end, input goes on",
       Bytes({0x0a, 0x06, 0x08, 0x01, 0x12, 0x02, 0x08, 0x80, 0x01, 0x0a, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x0a, 0x00}),
       into(ReplyOpData{}), "unexpected EOF"},
      {"ten varint bytes across nested end",
       Bytes({0x0a, 0x07, 0x08, 0x01, 0x12, 0x03, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0x01}),
       into(ReplyOpData{}), "unexpected EOF"},
      {"map key crosses entry end, input goes on",
       Bytes({0x5a, 0x02, 0x08, 0x85, 0x01, 0x5a, 0x00, 0x5a, 0x00, 0x5a, 0x00, 0x5a, 0x00, 0x5a, 0x00}),
       into(FromHall{}), "unexpected EOF"},
      {"unclosed unknown group", Bytes({0xa3, 0x06, 0x08, 0x01}), into(FromHall{}), "unexpected EOF"},
      {"varint of eleven bytes", Bytes({0x08}) + eleven + Bytes({0x01}), into(FromHall{}), "proto: integer overflow"},
      {"tag of eleven bytes", eleven + Bytes({0x01}), into(ToHall{}), "proto: integer overflow"},
      {"negative length", Bytes({0x22}) + std::string(9, '\xff') + Bytes({0x01}), into(FromHall{}),
       "proto: negative length found during unmarshaling"},
      {"length past the largest offset", Bytes({0x22, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       into(FromHall{}), "proto: negative length found during unmarshaling"},
      {"wire type 6 in unknown field", Bytes({0x7e}), into(FromHall{}), "proto: illegal wireType 6"},
      {"wire type 7 in unknown field", Bytes({0x7f}), into(DataValue{}), "proto: illegal wireType 7"},
      {"stray group end inside map entry", Bytes({0x0a, 0x01, 0x1c}), into(ReplyGetProp{}),
       "proto: unexpected end of group"},
      {"error inside nested DataValue", Bytes({0x0a, 0x04, 0x08, 0x01, 0x12, 0x00, 0x0a, 0x03, 0x12, 0x01, 0x0c}),
       into(ReplyOpData{}), "proto: DataValue: wiretype end group for non-group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.decode(c.input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
  }
  // The fixed errors are the shared values.
  FromHall h;
  // Is() compares with the shared error value, so callers can tell these errors apart without
  // matching text. h is used again after each failure; what an earlier call left in it has no
  // effect on the next error.
  EXPECT_TRUE(h.Unmarshal(Bytes({0x22, 0x05})).Is(ErrUnexpectedEOF()));
  EXPECT_TRUE(h.Unmarshal(Bytes({0x08}) + eleven).Is(ErrIntOverflowRpcdata()));
  EXPECT_TRUE(h.Unmarshal(Bytes({0x22}) + std::string(9, '\xff') + Bytes({0x01})).Is(ErrInvalidLengthRpcdata()));
  ReplyGetProp g;
  EXPECT_TRUE(g.Unmarshal(Bytes({0x0a, 0x01, 0x1c})).Is(ErrUnexpectedEndOfGroupRpcdata()));
}

TEST(RpcdataDecode, StopsAtFirstErrorKeepingEarlierFields) {
  FromHall h;
  // In order: UserID 7, the map entry 1 to 2, HallID 9, then a Session that announces 9 bytes and
  // has one. The first three stay, since a failed Unmarshal does not roll back, and Session stays
  // empty instead of holding "a".
  base::Error err = h.Unmarshal(Bytes({0x08, 0x07, 0x5a, 0x04, 0x08, 0x01, 0x10, 0x02, 0x10, 0x09, 0x22, 0x09, 0x61}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unexpected EOF");
  EXPECT_EQ(h.UserID, 7u);
  EXPECT_EQ(h.HallOperatedProps, (Int32Int32Map{{1, 2}}));
  EXPECT_EQ(h.HallID, 9u);
  EXPECT_EQ(h.Session, "");
}

// Decodes `before` followed by every proper prefix of the encoding of `last`
// (one element of one repeated or map field): what stays is `before` alone,
// with "unexpected EOF" once the element is started; the whole input gives
// `full`. An element is in the message only once it has been read whole.
template <class M>
void ExpectOnlyCompleteElementsStay(const M& before, const M& last, const M& full) {
  // Concatenating two encodings acts as a merge, so head + tail decodes to before with the element
  // of last added. For this, last must encode to a single field record; with two records, a cut
  // between them would be valid input and would leave one of them in the message.
  const std::string head = Encode(before);
  const std::string tail = Encode(last);
  // With an empty tail the loop below would not run and the check would pass without testing a
  // cut.
  ASSERT_FALSE(tail.empty());
  for (size_t cut = 0; cut < tail.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(tail.size()) +
                 " bytes: " + Hex(tail.substr(0, cut)));
    M m;
    base::Error err = m.Unmarshal(head + tail.substr(0, cut));
    // At cut 0 the input ends on a field boundary and is complete, so no error is due. Each later
    // cut falls inside the one record of tail.
    if (cut == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "unexpected EOF");
    }
    EXPECT_TRUE(m == before) << "after the cut the message holds " << m.String() << ", not " << before.String();
  }
  EXPECT_TRUE(Decode<M>(head + tail) == full) << Decode<M>(head + tail).String();
}

TEST(RpcdataDecode, CutInsideLastElementKeepsOnlyCompleteElements) {
  // Every repeated and map field of the seventeen messages. Each `before`
  // holds another field and a first element; long texts give the last
  // element a two-byte length, negative numbers ten-byte varints.
  const std::string long_text(200, 'x');
  {
    SCOPED_TRACE("FromHall.HallOperatedProps");
    FromHall before, last;
    before.UserID = 7;
    before.HallOperatedProps = {{1, 2}};
    last.HallOperatedProps = {{-3, -4}};
    FromHall full = before;
    full.HallOperatedProps[-3] = -4;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ToHall.HallOperatedProps");
    ToHall before, last;
    before.Result = -1;
    before.HallOperatedProps = {{1, 2}};
    last.HallOperatedProps = {{300, -9}};
    ToHall full = before;
    full.HallOperatedProps[300] = -9;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ToHall.PropsToOperate");
    ToHall before, last;
    before.HallOperatedProps = {{1, 2}};
    before.PropsToOperate = {{3, 4}};
    last.PropsToOperate = {{-5, 70000}};
    ToHall full = before;
    full.PropsToOperate[-5] = 70000;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ArgPromotionUpdateData.Data");
    ArgPromotionUpdateData before, last;
    before.UserID = 9;
    before.Data = {{"a", "b"}};
    last.Data = {{"key", long_text}};
    ArgPromotionUpdateData full = before;
    full.Data["key"] = long_text;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ArgSLS.Data");
    ArgSLS before, last;
    before.Table = "games";
    before.Data = {{"a", ""}};
    last.Data = {{long_text, "v"}};
    ArgSLS full = before;
    full.Data[long_text] = "v";
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ArgGetProp.DataIDs, packed");
    ArgGetProp before, last;
    before.UserID = 1;
    before.DataIDs = {5};
    // A packed run counts as one element. The tail is 12 0c, then 06, ten bytes for -7, and 08; a
    // cut behind the 06 has a whole number read already, yet it must leave DataIDs at {5}.
    // Elements may therefore not be added to the member one by one while the run is still
    // incomplete.
    last.DataIDs = {6, -7, 8};
    ArgGetProp full = before;
    full.DataIDs = {5, 6, -7, 8};
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ArgGetProp.DataIDs, one unpacked element");
    ArgGetProp before;
    before.UserID = 1;
    before.DataIDs = {5};
    const std::string head = Encode(before);
    // Built by hand because Marshal writes DataIDs packed, so Encode cannot produce this form. The
    // loop starts at 1, since a cut at 0 would be the valid head alone.
    const std::string tail = Bytes({0x10, 0xf9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});  // -7
    for (size_t cut = 1; cut < tail.size(); ++cut) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
      ArgGetProp m;
      EXPECT_EQ(m.Unmarshal(head + tail.substr(0, cut)).text(), "unexpected EOF");
      EXPECT_TRUE(m == before) << m.String();
    }
    EXPECT_EQ(Decode<ArgGetProp>(head + tail).DataIDs, (std::vector<int32_t>{5, -7}));
  }
  {
    SCOPED_TRACE("ArgGetProp.Data");
    ArgGetProp before, last;
    before.DataIDs = {1, 2};
    before.Data = {{1, 10}};
    last.Data = {{2, -20}};
    ArgGetProp full = before;
    full.Data[2] = -20;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ReplyGetProp.Data");
    ReplyGetProp before, last;
    before.Data = {{1, 10}};
    last.Data = {{-2, INT64_MAX}};
    ReplyGetProp full = before;
    full.Data[-2] = INT64_MAX;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  // The three sizes cover different length prefixes: 200 takes two bytes (c8 01), 2 takes one, and
  // 0 gives the record 22 00, whose one cut lies between tag and length. In that last case no
  // empty text may be appended before its length has been read.
  for (const std::string& element : {long_text, std::string("ab"), std::string()}) {
    SCOPED_TRACE("ArgOpData.Ext, last element of " + std::to_string(element.size()) + " bytes");
    ArgOpData before, last;
    before.UserID = 3;
    before.OpType = "settle";
    before.Ext = {"first"};
    last.Ext = {element};
    ArgOpData full = before;
    full.Ext.push_back(element);
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  {
    SCOPED_TRACE("ArgOpData.Data");
    ArgOpData before, last;
    before.Ext = {"e"};
    before.Data = {{1, 10}};
    last.Data = {{2, -1}};
    ArgOpData full = before;
    full.Data[2] = -1;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
  // The null value gives the entry 0a 02 08 09. A cut before its last byte must not leave a key 0
  // with no value, although an entry without a key is valid when it is complete.
  for (const std::optional<DataValue>& value :
       {std::optional<DataValue>(DataValue{.Value = -1, .Before = 5, .After = 4}), std::optional<DataValue>()}) {
    SCOPED_TRACE(value ? "ReplyOpData.Data, with a value" : "ReplyOpData.Data, null value");
    ReplyOpData before, last;
    before.Data = {{1, DataValue{.Value = 2}}};
    last.Data = {{9, value}};
    ReplyOpData full = before;
    full.Data[9] = value;
    ExpectOnlyCompleteElementsStay(before, last, full);
  }
}

TEST(RpcdataDecode, MapValueThatFailsLeavesNoEntry) {
  // Entry 09: key 9, value 0c (a group end inside the DataValue).
  const std::string bad = Bytes({0x0a, 0x05, 0x08, 0x09, 0x12, 0x01, 0x0c});
  ReplyOpData fresh;
  EXPECT_EQ(fresh.Unmarshal(bad).text(), "proto: DataValue: wiretype end group for non-group");
  EXPECT_TRUE(fresh.Data.empty());
  // The key is already present here, so a decoder that created or cleared the map slot before
  // reading the value would lose the 4. The value has to be decoded aside and stored after the
  // whole entry has succeeded.
  ReplyOpData held;
  held.Data[9] = DataValue{.Value = 4};
  EXPECT_TRUE(held.Unmarshal(bad));
  ASSERT_EQ(held.Data.size(), 1u);
  EXPECT_EQ(held.Data[9], (DataValue{.Value = 4}));
  // The same entry whole replaces the held value.
  ASSERT_FALSE(held.Unmarshal(Bytes({0x0a, 0x06, 0x08, 0x09, 0x12, 0x02, 0x08, 0x05})));
  EXPECT_EQ(held.Data[9], (DataValue{.Value = 5}));
}

TEST(RpcdataDecode, MergesIntoWhatIsThere) {
  ArgOpData m = Decode<ArgOpData>(Bytes({0x08, 0x01, 0x1a, 0x01, 0x78, 0x22, 0x01, 0x61, 0x2a, 0x04,
                                         0x08, 0x01, 0x10, 0x0a, 0x2a, 0x04, 0x08, 0x02, 0x10, 0x14}));
  // The second Unmarshal runs without a Reset, so it adds to the first result. A caller that
  // reuses a message for unrelated input has to call Reset first.
  ASSERT_FALSE(m.Unmarshal(Bytes({0x08, 0x05, 0x22, 0x01, 0x62, 0x2a, 0x04, 0x08, 0x01, 0x10, 0x0b})));
  EXPECT_EQ(m.UserID, 5u);                                 // last wins
  EXPECT_EQ(m.OpType, "x");                                // untouched
  EXPECT_EQ(m.Ext, (std::vector<std::string>{"a", "b"}));  // appended
  EXPECT_EQ(m.Data, (Int32Int64Map{{1, 11}, {2, 20}}));    // replaced by key
}

TEST(RpcdataDecode, MapEntryForms) {
  // An entry is read by field number alone: key and value may come in either order, and a missing
  // one counts as zero. In "key tag of another wire type" the tags 0a and 15 still mean fields 1
  // and 2, and the bytes 05 and 07 behind them are read as varints.
  struct Case {
    const char* name;
    std::string input;
    Int32Int32Map want;
  } cases[] = {
      {"key and value", Bytes({0x5a, 0x04, 0x08, 0x05, 0x10, 0x07}), {{5, 7}}},
      {"value before key", Bytes({0x5a, 0x04, 0x10, 0x07, 0x08, 0x05}), {{5, 7}}},
      {"no value", Bytes({0x5a, 0x02, 0x08, 0x05}), {{5, 0}}},
      {"no key", Bytes({0x5a, 0x02, 0x10, 0x07}), {{0, 7}}},
      {"empty entry", Bytes({0x5a, 0x00}), {{0, 0}}},
      {"key tag of another wire type", Bytes({0x5a, 0x04, 0x0a, 0x05, 0x15, 0x07}), {{5, 7}}},
      {"other fields dropped",
       Bytes({0x5a, 0x0a, 0x08, 0x05, 0x1a, 0x02, 0x61, 0x62, 0x10, 0x07, 0x20, 0x01}),
       {{5, 7}}},
      {"later entry replaces",
       Bytes({0x5a, 0x04, 0x08, 0x05, 0x10, 0x07, 0x5a, 0x04, 0x08, 0x05, 0x10, 0x08}),
       {{5, 8}}},
      {"negative key and value",
       Bytes({0x5a, 0x16, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0x01, 0x10, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       {{-1, -2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FromHall h = Decode<FromHall>(c.input);
    EXPECT_EQ(h.HallOperatedProps, c.want);
    // Extra fields inside an entry, such as 3 and 4 in "other fields dropped", are discarded.
    // Unlike unknown fields of the message itself, they do not reach unknown_fields and are lost
    // on encoding again.
    EXPECT_TRUE(h.unknown_fields.empty());
  }
  // The first entry has the key 7 and no value field, which decodes to an absent value, not to an
  // empty DataValue. The second entry carries 12 02 08 03, a DataValue with Value 3.
  ReplyOpData r = Decode<ReplyOpData>(Bytes({0x0a, 0x02, 0x08, 0x07, 0x0a, 0x06, 0x08, 0x08, 0x12, 0x02, 0x08, 0x03}));
  ASSERT_EQ(r.Data.size(), 2u);
  EXPECT_FALSE(r.Data[7].has_value());
  ASSERT_TRUE(r.Data[8].has_value());
  EXPECT_EQ(r.Data[8]->Value, 3);
}

TEST(RpcdataDecode, WideVarintKeepsLowBits) {
  // 2^32 + 5 into a uint32 and an int32; 2^63 into an int64.
  FromHall h = Decode<FromHall>(Bytes({0x08, 0x85, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(h.UserID, 5u);
  // The five bytes hold 4 * 7 + 5 = 33 one bits, that is 2^33 - 1. Keeping the low 32 bits gives
  // all ones, which is -1 as an int32; a varint too wide for its member is cut down, not rejected.
  ToHall t = Decode<ToHall>(Bytes({0x38, 0xff, 0xff, 0xff, 0xff, 0x1f}));
  EXPECT_EQ(t.Result, -1);
  DataValue v = Decode<DataValue>(Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
  EXPECT_EQ(v.Value, INT64_MIN);
}

TEST(RpcdataWire, VarintHelpers) {
  struct Case {
    uint64_t v;
    int len;
    std::string bytes;
  } cases[] = {
      {0, 1, "00"},
      {1, 1, "01"},
      {127, 1, "7f"},
      {128, 2, "80 01"},
      {300, 2, "ac 02"},
      {uint64_t(1) << 63, 10, "80 80 80 80 80 80 80 80 80 01"},
      {~uint64_t(0), 10, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(sovRpcdata(c.v), c.len);
    uint8_t buf[16] = {};
    // The helper writes the varint so that it ends just before the given offset and returns where
    // it starts. With 128 and offset 12, bytes 10 and 11 become 80 01 and the result is 10.
    // buf[12] lies past the varint and must not be touched.
    int start = encodeVarintRpcdata(buf, 12, c.v);
    EXPECT_EQ(start, 12 - c.len);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(buf) + start, c.len)), c.bytes);
    EXPECT_EQ(buf[12], 0);
  }
}

TEST(RpcdataWire, SkipMeasuresOneField) {
  // The result counts the tag as well as the payload and ignores what follows: 08 96 01 ff gives
  // 3. For groups the measure runs to the matching end, so 0b 13 08 01 14 0c gives 6, with the
  // inner group closed by 14 and the outer by 0c.
  struct Case {
    const char* name;
    std::string input;
    int want;  // -1: error
    std::string err;
  } cases[] = {
      {"varint", Bytes({0x08, 0x96, 0x01, 0xff}), 3, ""},
      {"fixed64", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 9, ""},
      {"fixed32", Bytes({0x0d, 1, 2, 3, 4}), 5, ""},
      {"bytes", Bytes({0x0a, 0x02, 0x61, 0x62, 0x08}), 4, ""},
      {"nested groups", Bytes({0x0b, 0x13, 0x08, 0x01, 0x14, 0x0c, 0x08}), 6, ""},
      {"end group first", Bytes({0x0c}), -1, "proto: unexpected end of group"},
      {"wire type 6", Bytes({0x0e}), -1, "proto: illegal wireType 6"},
      {"open group", Bytes({0x0b, 0x08, 0x01}), -1, "unexpected EOF"},
      {"short fixed32", Bytes({0x0d, 1, 2}), -1, "unexpected EOF"},
      {"short bytes", Bytes({0x0a, 0x05, 0x61}), -1, "unexpected EOF"},
      {"empty", "", -1, "unexpected EOF"},
      {"long varint", Bytes({0x08}) + std::string(10, '\x80') + Bytes({0x01}), -1, "proto: integer overflow"},
      {"negative length", Bytes({0x0a}) + std::string(9, '\xff') + Bytes({0x01}), -1,
       "proto: negative length found during unmarshaling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<int> r = skipRpcdata(c.input);
    if (c.want >= 0) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, c.want);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.text(), c.err);
    }
  }
}

TEST(RpcdataMarshal, CallerBuffers) {
  ArgCmdMsg m{.UserID = 1, .Cmd = "go"};
  const std::string want = "08 01 12 02 67 6f";
  std::vector<uint8_t> buf(10, 0xee);
  // MarshalTo places the message at the front of a buffer that may be larger than needed; the 0xee
  // filling shows that the bytes behind it are left alone.
  auto to = m.MarshalTo(buf);
  ASSERT_FALSE(to.err);
  EXPECT_EQ(to.value, 6u);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(buf.data()), 6)), want);
  EXPECT_EQ(buf[6], 0xee);

  std::fill(buf.begin(), buf.end(), 0xee);
  // This variant fills the buffer from its end: with 10 bytes of room and 6 to write, the message
  // starts at 4 and bytes 0 to 3 stay as they were. A caller has to work out the start from the
  // returned size.
  auto sized = m.MarshalToSizedBuffer(buf);
  ASSERT_FALSE(sized.err);
  EXPECT_EQ(sized.value, 6u);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(buf.data()) + 4, 6)), want);
  EXPECT_EQ(buf[3], 0xee);

  // One byte less than the 6 needed. Both calls must notice this before they write, so the buffer
  // stays unchanged on error.
  std::vector<uint8_t> small(5, 0xee);
  EXPECT_TRUE(m.MarshalTo(small).err);
  EXPECT_TRUE(m.MarshalToSizedBuffer(small).err);
  EXPECT_EQ(small, std::vector<uint8_t>(5, 0xee));  // nothing written
}

TEST(RpcdataMarshal, AppendHookKeepsWhatIsThere) {
  ArgGetProp m;
  m.Data = {{30, 3}, {-2, 1}, {10, 2}, {0, 0}};
  m.unknown_fields = Bytes({0x98, 0x06, 0x01});
  std::string plain = "pre";
  // Without the second argument set, the order of the map entries is not fixed by this test, so
  // the output is compared after decoding and not byte by byte.
  ASSERT_FALSE(m.AppendMarshal(&plain, false));
  EXPECT_EQ(plain.substr(0, 3), "pre");
  EXPECT_EQ(Decode<ArgGetProp>(plain.substr(3)), m);

  std::string det = "pre";
  // With true, entries come out by ascending signed key: -2, 0, 10, 30, not in order of their
  // encoded bytes, where fe would come after 00. The entry for -2 is 1 + 10 + 2 = 13 bytes long
  // (0d).
  ASSERT_FALSE(m.AppendMarshal(&det, true));
  EXPECT_EQ(Hex(det.substr(3)),
            "1a 0d 08 fe ff ff ff ff ff ff ff ff 01 10 01 "  // key -2
            "1a 04 08 00 10 00 1a 04 08 0a 10 02 1a 04 08 1e 10 03 "
            "98 06 01");
}

TEST(RpcdataMessage, NullAccessorsAnswerZero) {
  // The free accessor functions accept a null pointer and answer with the zero or empty value of
  // the member, so a caller need not check first. The member form is used on the object itself.
  const FromHall* from = nullptr;
  const ReplyOpData* reply = nullptr;
  const DataValue* value = nullptr;
  const ArgOpData* op = nullptr;
  EXPECT_EQ(GetUserID(from), 0u);
  EXPECT_EQ(GetSession(from), "");
  EXPECT_TRUE(GetHallOperatedProps(from).empty());
  EXPECT_TRUE(GetData(reply).empty());
  EXPECT_EQ(GetValue(value), 0);
  EXPECT_TRUE(GetExt(op).empty());
  EXPECT_EQ(Size(from), 0u);
  // An absent map value reads as zero through the same accessors.
  ReplyOpData r;
  r.Data[1] = std::nullopt;
  r.Data[2] = DataValue{.Value = 9};
  EXPECT_EQ(GetValue(ValueOf(r.Data[1])), 0);
  EXPECT_EQ(GetValue(ValueOf(r.Data[2])), 9);
  FromHall present{.UserID = 4};
  EXPECT_EQ(GetUserID(&present), 4u);
  EXPECT_EQ(present.GetUserID(), 4u);
}

TEST(RpcdataMessage, MergeAndDiscardUnknown) {
  ReplyOpData dst;
  dst.Data[1] = DataValue{.Value = 1, .unknown_fields = Bytes({0xa0, 0x06, 0x01})};
  dst.unknown_fields = Bytes({0xa0, 0x06, 0x02});
  ReplyOpData src;
  src.Data[2] = std::nullopt;
  src.Data[1] = DataValue{.Before = 5};
  // Map entries are merged per key as whole values. Key 1 loses its old Value and its unknown
  // field, and key 2 arrives as an absent value instead of being skipped.
  dst.Merge(src);
  EXPECT_EQ(dst.Data.size(), 2u);
  EXPECT_EQ(dst.Data[1], (DataValue{.Before = 5}));  // replaced, not merged
  EXPECT_FALSE(dst.Data[2].has_value());

  ArgKafka a{.Topic = "t", .Value = "v", .Timestamp = 3};
  // Merge treats zero and empty members of the source as not set: Topic and Timestamp keep their
  // old values and Value changes. A member can therefore not be cleared by merging.
  a.Merge(ArgKafka{.Topic = "", .Value = "w", .Timestamp = 0});
  EXPECT_EQ(a, (ArgKafka{.Topic = "t", .Value = "w", .Timestamp = 3}));

  // Tag a0 06 is 100 * 8 + 0, a field that neither message knows. It occurs once inside the
  // DataValue of key 1 and once at the top level, so DiscardUnknown has to reach into the map
  // values too.
  ReplyOpData d = Decode<ReplyOpData>(Bytes({0x0a, 0x07, 0x08, 0x01, 0x12, 0x03, 0xa0, 0x06, 0x01, 0xa0, 0x06, 0x02}));
  EXPECT_FALSE(d.unknown_fields.empty());
  EXPECT_FALSE(d.Data[1]->unknown_fields.empty());
  d.DiscardUnknown();
  EXPECT_TRUE(d.unknown_fields.empty());
  EXPECT_TRUE(d.Data[1]->unknown_fields.empty());
}

TEST(RpcdataMessage, StringIsTheRuntimeTextForm) {
  FromHall h{.UserID = 1, .Session = "s"};
  h.HallOperatedProps[5] = 0;
  EXPECT_EQ(h.String(), R"(UserID: 1 Session: "s" HallOperatedProps { key: 5 value: 0 })");
  // The text form uses the schema's name for a field, here lower-case table, while decode errors
  // use the member name Table, as the Errors test shows.
  ArgSLS s{.Table = "t"};
  EXPECT_EQ(s.String(), R"(table: "t")");
  EXPECT_EQ(DataValue{}.String(), "");
}

}  // namespace
}  // namespace protocol
