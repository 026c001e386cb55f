// Wire compatibility with the Protocol Buffers runtime: messages of the
// runtime (dynamic messages of the registered descriptors) and ours must read
// each other's encodings as equal messages.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "lib/tarnel/protocol/registry.h"
#include "lib/tarnel/protocol/rpcdata.h"

namespace protocol {
namespace {

namespace gpb = google::protobuf;
using gpb::util::MessageDifferencer;

// Fills runtime messages with random content through reflection, driven by their descriptors, so
// new fields are covered without a change here as long as SetOne and Fill know their types. The
// same seed and the same sequence of calls give the same messages.
class RandomFill {
 public:
  explicit RandomFill(uint32_t seed) : rng_(seed) {}

  // Fills each field of m: a single field keeps its zero value one time in four, and a repeated or
  // map field gets up to five elements. Message values in maps are filled by a recursive call, so
  // they can carry unknown fields of their own.
  void Fill(gpb::Message* m, int depth = 0) {
    const gpb::Descriptor* d = m->GetDescriptor();
    const gpb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const gpb::FieldDescriptor* f = d->field(i);
      if (!f->is_repeated()) {
        if (Chance(4)) continue;  // left at zero
        SetOne(m, r, f);
        continue;
      }
      int n = Pick(0, 5);
      std::set<std::string> keys;
      for (int k = 0; k < n; ++k) {
        if (f->is_map()) {
          gpb::Message* entry = r->AddMessage(m, f);
          const gpb::Descriptor* ed = entry->GetDescriptor();
          SetOne(entry, entry->GetReflection(), ed->field(0));
          // At this point the entry holds its key alone, so its serialized bytes identify the key
          // whatever its type. The value must be set after this check, or two entries with one key
          // would look different. A duplicate is dropped without a new try, so n is an upper limit
          // for maps.
          if (!keys.insert(entry->SerializeAsString()).second) {  // one entry per key
            r->RemoveLast(m, f);
            continue;
          }
          const gpb::FieldDescriptor* vf = ed->field(1);
          if (vf->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
            Fill(entry->GetReflection()->MutableMessage(entry, vf), depth + 1);
          } else {
            SetOne(entry, entry->GetReflection(), vf);
          }
        } else if (f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_INT32) {
          r->AddInt32(m, f, Int32());
        } else {
          // Repeated elements that are not int32 are taken to be strings or bytes. A repeated
          // field of another type needs its own branch above, since reflection does not allow
          // AddString on it.
          r->AddString(m, f, Text(f->type() == gpb::FieldDescriptor::TYPE_BYTES));
        }
      }
    }
    if (Chance(3)) AddUnknown(r->MutableUnknownFields(m), 0);
  }

 private:
  bool Chance(int one_in) { return Pick(0, one_in - 1) == 0; }
  // Both ends are included, so Chance(4) draws from 0 to 3 and is true for one value in four.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  uint64_t Bits() {
    // Mostly small values, some of every width.
    int width = Pick(0, 3) == 0 ? 64 : Pick(1, 20);
    uint64_t v = rng_();
    // The width of 64 is handled apart because shifting a 64-bit number by 64 is undefined. For
    // the other widths the mask keeps the low bits: width 3 gives (1 << 3) - 1 = 7, so values from
    // 0 to 7.
    return width == 64 ? v : v & ((uint64_t(1) << width) - 1);
  }
  // The mask keeps the number within 0 to 2^31 - 1 before it is negated, so the negation cannot
  // overflow. The other branch takes the low 32 bits as they are and can be negative as well,
  // INT32_MIN included.
  int32_t Int32() { return Chance(4) ? -static_cast<int32_t>(Bits() & 0x7fffffff) : static_cast<int32_t>(Bits()); }
  // n counts characters, not bytes: the CJK character takes three, so a string can reach 72 bytes.
  // Only fields of type bytes get arbitrary byte values, since the runtime expects valid UTF-8 in
  // proto3 strings.
  std::string Text(bool bytes) {
    std::string s;
    int n = Chance(5) ? 0 : Pick(1, 24);
    for (int i = 0; i < n; ++i) {
      if (bytes) {
        s.push_back(static_cast<char>(Pick(0, 255)));
      } else if (Chance(6)) {
        s += "\xe6\x88\xbf";  // a CJK character: strings are UTF-8
      } else {
        s.push_back(static_cast<char>(Pick(0x20, 0x7e)));
      }
    }
    return s;
  }
  // Sets one non-repeated field and serves message members, map keys and scalar map values alike.
  // A type without a case is reported as a test failure instead of being left at zero without
  // notice.
  void SetOne(gpb::Message* m, const gpb::Reflection* r, const gpb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case gpb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(Bits())); break;
      case gpb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, Int32()); break;
      case gpb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, static_cast<int64_t>(Bits())); break;
      case gpb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, Text(f->type() == gpb::FieldDescriptor::TYPE_BYTES));
        break;
      default: FAIL() << "unexpected field type " << f->full_name();
    }
  }
  void AddUnknown(gpb::UnknownFieldSet* u, int depth) {
    int n = Pick(1, 3);
    for (int i = 0; i < n; ++i) {
      int number = Pick(20, 2000);  // beyond every known field number
      // Groups are offered below depth 2 only, which bounds the recursion: the top set may hold a
      // group and that group another, but the inner one gets plain fields.
      switch (Pick(0, depth < 2 ? 4 : 3)) {
        case 0: u->AddVarint(number, Bits()); break;
        case 1: u->AddFixed32(number, static_cast<uint32_t>(rng_())); break;
        case 2: u->AddFixed64(number, rng_()); break;
        case 3: u->AddLengthDelimited(number, Text(true)); break;
        case 4: AddUnknown(u->AddGroup(number), depth + 1); break;
      }
    }
  }
  // Shared by all the draws of one filler, so each value depends on the draws before it. An added
  // or removed draw changes the messages that follow, even for an unchanged seed.
  std::mt19937_64 rng_;
};

// Creates an empty runtime message for the full name. Init() comes first so that the lookup finds
// the registered types; it runs on each call and so has to allow being repeated.
std::unique_ptr<gpb::Message> NewRuntime(std::string_view name) {
  Init();
  auto m = Registry::Global().NewMessage(name);
  EXPECT_NE(m, nullptr) << name;
  return m;
}

template <class M>
void RoundTrips(int count) {
  SCOPED_TRACE(std::string(M::kFullName));
  // The type's name goes into the seed so that the types get different sequences. The value of
  // std::hash depends on the standard library, so a failing message need not come up again with
  // another one.
  RandomFill fill(0x5eed + std::hash<std::string_view>()(M::kFullName));
  for (int i = 0; i < count; ++i) {
    auto original = NewRuntime(M::kFullName);
    fill.Fill(original.get());
    std::string theirs = original->SerializeAsString();

    // Runtime encoding -> ours.
    M ours;
    base::Error err = ours.Unmarshal(theirs);
    ASSERT_FALSE(err) << err.text() << " in " << original->ShortDebugString();
    // The sizes can be compared but the bytes cannot: map entries may come out in a different
    // order on each side, which does not alter the total length. A zero member written by one side
    // alone would show up here.
    EXPECT_EQ(ours.Size(), theirs.size());

    // Ours -> runtime: the same message, maps compared as maps.
    auto r = ours.Marshal();
    ASSERT_FALSE(r.err);
    auto back = NewRuntime(M::kFullName);
    ASSERT_TRUE(back->ParseFromString(r.value));
    std::string diff;
    MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(*original, *back)) << diff;

    // Decoding our encoding again gives an equal message of ours.
    M again;
    ASSERT_FALSE(again.Unmarshal(r.value));
    EXPECT_EQ(again, ours);
    // Stops at the first bad message instead of repeating the report up to count times. HasFailure
    // covers the whole running test, so after a failure in one type the types that follow stop
    // after their first message.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WireCompat, RandomMessagesBothWays) {
  constexpr int kCount = 300;
  RoundTrips<FromHall>(kCount);
  RoundTrips<ToHall>(kCount);
  RoundTrips<ToHallReply>(kCount);
  RoundTrips<ReplyCommon>(kCount);
  RoundTrips<ArgSmsCaptcha>(kCount);
  RoundTrips<ArgKafka>(kCount);
  RoundTrips<ArgPromotionUpdateData>(kCount);
  RoundTrips<ArgSLS>(kCount);
  RoundTrips<ArgWhereUser>(kCount);
  RoundTrips<ReplyWhereUser>(kCount);
  RoundTrips<ArgCmdMsg>(kCount);
  RoundTrips<ArgAddUserRelation>(kCount);
  RoundTrips<ArgGetProp>(kCount);
  RoundTrips<ReplyGetProp>(kCount);
  RoundTrips<ArgOpData>(kCount);
  RoundTrips<ReplyOpData>(kCount);
  RoundTrips<DataValue>(kCount);
}

// Each member of ours is the runtime's field of the same name: a message with
// a distinct value in every member equals the runtime message written out by
// field name, in both directions.
template <class M>
void SameByName(const M& ours, const std::string& text) {
  SCOPED_TRACE(std::string(M::kFullName));
  auto want = NewRuntime(M::kFullName);
  ASSERT_TRUE(gpb::TextFormat::ParseFromString(text, want.get())) << text;
  auto r = ours.Marshal();
  ASSERT_FALSE(r.err);
  auto got = NewRuntime(M::kFullName);
  ASSERT_TRUE(got->ParseFromString(r.value));
  std::string diff;
  MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(*want, *got)) << diff;
  M decoded;
  ASSERT_FALSE(decoded.Unmarshal(want->SerializeAsString()));
  EXPECT_EQ(decoded, ours);
}

TEST(WireCompat, MembersMatchFieldsByName) {
  // Members of the same type get different values, so two exchanged field numbers give a visible
  // difference. With equal values, or with zeros, which are not written at all, an exchange would
  // go unnoticed.
  SameByName(FromHall{.UserID = 1,
                      .HallID = 2,
                      .Version = 3,
                      .Session = "s",
                      .AppID = 5,
                      .ChannelID = 6,
                      .Region = 7,
                      .OpType = 8,
                      .GUID = "g",
                      .IP = "i",
                      .HallOperatedProps = {{11, -11}},
                      .FromClientData = "c",
                      .FromHallData = "h"},
             R"(UserID: 1 HallID: 2 Version: 3 Session: "s" AppID: 5 ChannelID: 6 Region: 7 OpType: 8 GUID: "g"
                IP: "i" HallOperatedProps { key: 11 value: -11 } FromClientData: "c" FromHallData: "h")");
  SameByName(ToHall{.UserID = 1,
                    .HallID = 2,
                    .Version = 3,
                    .GUID = "g",
                    .OpType = 5,
                    .OfflineOperate = 6,
                    .Result = -7,
                    .HallOperatedProps = {{8, 80}},
                    .PropsToOperate = {{9, 90}},
                    .ToClientData = "c",
                    .ToHallData = "h"},
             R"(UserID: 1 HallID: 2 Version: 3 GUID: "g" OpType: 5 OfflineOperate: 6 Result: -7
                HallOperatedProps { key: 8 value: 80 } PropsToOperate { key: 9 value: 90 }
                ToClientData: "c" ToHallData: "h")");
  SameByName(ToHallReply{.Status = -1, .Msg = "m"}, R"(Status: -1 Msg: "m")");
  SameByName(ReplyCommon{.Status = 2, .Msg = "m"}, R"(Status: 2 Msg: "m")");
  SameByName(ArgSmsCaptcha{.Phone = "p", .Code = "c"}, R"(Phone: "p" Code: "c")");
  SameByName(ArgKafka{.Topic = "t", .Value = "v", .Timestamp = 3}, R"(Topic: "t" Value: "v" Timestamp: 3)");
  SameByName(ArgPromotionUpdateData{.UserID = 1, .Data = {{"k", "v"}}}, R"(UserID: 1 Data { key: "k" value: "v" })");
  SameByName(ArgSLS{.Table = "t", .Data = {{"k", "v"}}}, R"(table: "t" Data { key: "k" value: "v" })");
  SameByName(ArgWhereUser{.UserID = 1}, "UserID: 1");
  SameByName(ReplyWhereUser{.UserID = 1, .HallID = 2, .Session = "s"}, R"(UserID: 1 HallID: 2 Session: "s")");
  SameByName(ArgCmdMsg{.UserID = 1, .Cmd = "c"}, R"(UserID: 1 Cmd: "c")");
  SameByName(ArgAddUserRelation{.UserID = 1, .FriendID = 2, .Event = "e"}, R"(UserID: 1 FriendID: 2 Event: "e")");
  SameByName(ArgGetProp{.UserID = 1, .DataIDs = {2, -2}, .Data = {{3, 30}}},
             R"(UserID: 1 DataIDs: [2, -2] Data { key: 3 value: 30 })");
  // Two entries with values of opposite sign also check that the int64 values keep their sign and
  // stay with their keys.
  SameByName(ReplyGetProp{.Data = {{1, -10}, {2, 20}}}, R"(Data { key: 1 value: -10 } Data { key: 2 value: 20 })");
  SameByName(ArgOpData{.UserID = 1, .Options = 2, .OpType = "o", .Ext = {"a", ""}, .Data = {{5, 50}}},
             R"(UserID: 1 Options: 2 OpType: "o" Ext: ["a", ""] Data { key: 5 value: 50 })");
  SameByName(ReplyOpData{.Data = {{1, DataValue{.Value = 1, .Before = 2, .After = 3}}}},
             R"(Data { key: 1 value { Value: 1 Before: 2 After: 3 } })");
  SameByName(DataValue{.Value = -1, .Before = 2, .After = 3}, "Value: -1 Before: 2 After: 3");
}

}  // namespace
}  // namespace protocol
