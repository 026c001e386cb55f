// Codec of the hall RPC data messages. Each message is described once by a
// table of its fields (number, member, names); the encoder, the decoder, the
// size, the merge, the schema descriptor registered with the runtime and the
// conversion to a runtime message are all driven by that table, so they
// cannot disagree about a field.
#include "lib/tarnel/protocol/rpcdata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <tuple>
#include <type_traits>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "lib/tarnel/protocol/registry.h"
#include "platform/base/format.h"
#include "platform/base/stdlog.h"

namespace protocol {

// This error and the three below are built on first use and then shared; C++ makes the
// initialisation of a local static thread-safe. Init() touches them once so that they exist before
// decoding starts.
const base::Error& ErrInvalidLengthRpcdata() {
  static const base::Error e = base::Error::New("proto: negative length found during unmarshaling");
  return e;
}
const base::Error& ErrIntOverflowRpcdata() {
  static const base::Error e = base::Error::New("proto: integer overflow");
  return e;
}
const base::Error& ErrUnexpectedEndOfGroupRpcdata() {
  static const base::Error e = base::Error::New("proto: unexpected end of group");
  return e;
}
const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

namespace {

namespace gpb = google::protobuf;

// ---------------------------------------------------------------- decoding

enum Rc : uint8_t {
  // Must stay zero: callers write "if (Rc rc = ...) return rc;", which treats any nonzero code as
  // a failure.
  kOk = 0,
  kEOF,
  kOverflow,
  kNegativeLength,
  kEndOfGroup,        // group end at depth 0 inside a skipped field
  kIllegalWireType,   // wire type 6 or 7 in a skipped field
  kWrongWireType,     // known field with another wire type
  kEndGroupNonGroup,  // wire type 4 at message level
  kIllegalTag,        // field number 0 or below
};

// Where and why decoding stopped; turned into the error text at the top.
struct Failure {
  // The code travels up as a return value and Unmarshal stores it here at the end. The other
  // members are filled at the point of failure, and just those the error text for that code needs.
  Rc rc = kOk;
  int wire_type = 0;
  int32_t field_number = 0;
  std::string_view message;            // message name for the message-level texts
  std::string_view field;              // member name for kWrongWireType
  // Stays at the end of the outermost input while nested calls narrow their own `end`, which is
  // what lets ReadVarint look ahead inside a nested message.
  const uint8_t* input_end = nullptr;  // end of the whole input: readable up to here
};

// The message and field views refer to the static names in the field tables, so they are still
// valid when the text is formatted.
base::Error ToError(const Failure& f) {
  switch (f.rc) {
    case kOk: return {};
    case kEOF: return ErrUnexpectedEOF();
    case kOverflow: return ErrIntOverflowRpcdata();
    case kNegativeLength: return ErrInvalidLengthRpcdata();
    case kEndOfGroup: return ErrUnexpectedEndOfGroupRpcdata();
    case kIllegalWireType: return base::Errorf("proto: illegal wireType %d", f.wire_type);
    case kWrongWireType: return base::Errorf("proto: wrong wireType = %d for field %s", f.wire_type, f.field);
    case kEndGroupNonGroup: return base::Errorf("proto: %s: wiretype end group for non-group", f.message);
    case kIllegalTag:
      return base::Errorf("proto: %s: illegal tag %d (wire type %d)", f.message, f.field_number, f.wire_type);
  }
  return base::Error::New("proto: unknown decoding failure");
}

// The varints that may run into the end of the input, out of line.
[[gnu::noinline]] Rc ReadVarintNearEnd(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  // Collects seven bits per byte, lowest group first: ac 02 gives 0x2c + (2 << 7) = 300. On
  // failure `out` is left alone, but p may already have advanced.
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts run 0, 7, ... 63, which is ten bytes. The check stands before the end check, so ten
    // continuation bytes report an overflow even when the input stops right there.
    if (shift >= 64) return kOverflow;
    if (p >= end) return kEOF;
    const uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return kOk;
}

// Reads a base-128 varint of at most ten bytes from [p, end). Bytes up to
// `room` (at or after `end`, inside the same input) may be looked at, so a
// varint near the end of a nested message still takes the quick way; one
// that runs past `end` is read again byte by byte for the exact error.
[[gnu::always_inline]] inline Rc ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out, const uint8_t* room) {
  // One-byte values, which include the tags of all fields in the tables below, end here.
  if (p < end && *p < 0x80) [[likely]] {
    out = *p++;
    return kOk;
  }
  // Ten bytes is the longest varint, so with that many readable the loop below needs no bounds
  // check. With fewer, the careful reader takes over.
  if (room - p < 10) [[unlikely]]
    return ReadVarintNearEnd(p, end, out);
  // No bounds check per byte. A plain loop, kept small as it is inlined at
  // every read.
  uint64_t v = *p & 0x7f;
#pragma GCC unroll 1
  for (unsigned i = 1; i < 10; ++i) {
    const uint64_t b = p[i];
    v |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // The last byte of the varint lies beyond `end`, in bytes that belong to an enclosing
      // message. p has not moved yet, so the second read starts at the same place and reports
      // kEOF.
      if (p + i + 1 > end) [[unlikely]]
        return ReadVarintNearEnd(p, end, out);
      p += i + 1;
      out = v;
      return kOk;
    }
  }
  // Ten continuation bytes are an overflow if they all belong to this range; if the range stops
  // earlier, the input is merely cut off and the second read says so.
  if (p + 10 > end) [[unlikely]]
    return ReadVarintNearEnd(p, end, out);
  return kOverflow;
}
// The form without look-ahead, for callers that know no limit beyond `end`.
[[gnu::always_inline]] inline Rc ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  return ReadVarint(p, end, out, end);
}

// Reads a length prefix and checks that the payload lies inside [p, end).
// `base` is the start of the message being decoded: a length that would
// take the position past the largest signed offset counts as negative.
[[gnu::always_inline]] inline Rc ReadLength(const uint8_t*& p, const uint8_t* base, const uint8_t* end,
                                            const uint8_t*& stop) {
  uint64_t n;
  if (Rc rc = ReadVarint(p, end, n)) return rc;
  // The order of the checks decides the error: a length with the top bit set is negative, not a
  // short input, although it would also fail the last check.
  if (static_cast<int64_t>(n) < 0) return kNegativeLength;
  // The sum is made in unsigned arithmetic, where wrapping is defined, and then looked at as
  // signed. A length of 2^63 - 1 read at offset 2 passes the check above and is caught here.
  if (static_cast<int64_t>(static_cast<uint64_t>(p - base) + n) < 0) return kNegativeLength;
  // Compares with the bytes that remain instead of forming p + n first, since a pointer far beyond
  // the buffer must not even be computed.
  if (n > static_cast<uint64_t>(end - p)) return kEOF;
  stop = p + n;
  return kOk;
}

// Measures the one complete field at p (a whole group included).
Rc SkipField(const uint8_t* p, const uint8_t* end, size_t& n, Failure& f) {
  // p is the function's own copy, so the caller's position does not move; it adds n itself. The
  // count starts at the tag, and n is written only on success.
  const uint8_t* const begin = p;
  int depth = 0;
  while (p < end) {
    uint64_t tag;
    if (Rc rc = ReadVarint(p, end, tag)) return rc;
    int wt = static_cast<int>(tag & 7);
    switch (wt) {
      case 0: {
        uint64_t ignored;
        if (Rc rc = ReadVarint(p, end, ignored)) return rc;
        break;
      }
      case 1:
        if (end - p < 8) return kEOF;
        p += 8;
        break;
      case 2: {
        const uint8_t* stop;
        // Offsets are measured from the skipped field, as the start of the surrounding message is
        // not known here.
        if (Rc rc = ReadLength(p, begin, end, stop)) return rc;
        p = stop;
        break;
      }
      // Groups are counted rather than recursed into, so deep nesting costs no stack. 1b 08 05 1c
      // opens a group, holds one varint field and closes it: depth goes 1, 1, 0 and n is 4.
      case 3: ++depth; break;
      case 4:
        // UnmarshalRange turns away end-group tags before it skips, so this is met through a map
        // entry or skipRpcdata.
        if (depth == 0) return kEndOfGroup;
        --depth;
        break;
      case 5:
        if (end - p < 4) return kEOF;
        p += 4;
        break;
      default: f.wire_type = wt; return kIllegalWireType;
    }
    // Outside a group the first field ends the scan; inside one it goes on until the matching
    // number of end tags has been seen.
    if (depth == 0) {
      n = static_cast<size_t>(p - begin);
      return kOk;
    }
  }
  // Reached with empty input and with a group that is still open when the bytes run out.
  return kEOF;
}

// ---------------------------------------------------------------- encoding

// ceil(bits / 7) as (9 * bits + 64) / 64: a multiply and a shift, exact for
// 1 to 64 bits.
inline int VarintLen(uint64_t v) { return static_cast<int>((9 * std::bit_width(v | 1) + 64) >> 6); }

// Writes v as a varint ending just before p; returns its first byte.
inline uint8_t* PutVarintBack(uint8_t* p, uint64_t v) {
  // The encoder fills its buffer from the end towards the front, so a length is known by the time
  // it has to be written. The caller guarantees the room before p; nothing is checked here.
  if (v < 0x80) {
    *--p = static_cast<uint8_t>(v);
    return p;
  }
  // The bytes of one varint still run forwards, so the width is worked out first. For 300 the bit
  // width is 9, (81 + 64) >> 6 is 2, and ac 02 lands in the two bytes before p.
  uint8_t* start = p - VarintLen(v);
  uint8_t* q = start;
  while (v >= 0x80) {
    *q++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<uint8_t>(v);
  return start;
}

inline uint8_t* PutBytesBack(uint8_t* p, std::string_view s) {
  p -= s.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}

// ---------------------------------------------------------------- field values

// int32 is widened with its sign, so a negative value takes ten bytes.
inline uint64_t Widen(uint32_t v) { return v; }
// Goes through int64_t so that the sign is extended; a direct cast from a 32-bit unsigned value
// would turn -1 into a five-byte varint.
inline uint64_t Widen(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline uint64_t Widen(int64_t v) { return static_cast<uint64_t>(v); }

// The codec picks its branch by the C++ type of the member: a varint, a string, a list of int32 or
// of strings, or a map. Another type stops at the static_assert in FieldSize; supporting it means
// a branch in each per-field template, not just there.
template <class T>
constexpr bool kIsVarint = std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
template <class T>
constexpr bool kIsMessage = std::is_same_v<T, std::optional<DataValue>>;

// Recognises maps with the default hash and equality and exposes their key and value types.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {
  using Key = K;
  using Value = V;
};

// Strings and nested messages are both length-delimited, wire type 2; varints are 0.
template <class T>
constexpr int WireTypeOf() {
  return kIsVarint<T> ? 0 : 2;
}

// Declared ahead because the field code and the message code call each other: a map value may be a
// DataValue, which is itself read, sized and written as a message.
template <class M>
Rc UnmarshalRange(M& m, const uint8_t* base, const uint8_t* end, Failure& f);
template <class M>
uint8_t* PutMessageBack(const M& m, uint8_t* p);
template <class M>
size_t SizeOf(const M& m);

// Size of a map key or value without its tag; such values are always written.
template <class T>
inline size_t ValueSize(const T& v) {
  // A zero key or an empty text still counts, unlike a plain field, which is left out at its
  // default. Message values are sized by FieldSize itself and do not come here.
  if constexpr (kIsVarint<T>) {
    return VarintLen(Widen(v));
  } else {
    return VarintLen(v.size()) + v.size();
  }
}

template <class T>
inline uint8_t* PutValueBack(uint8_t* p, const T& v) {
  if constexpr (kIsVarint<T>) {
    return PutVarintBack(p, Widen(v));
  } else {
    // Payload before length, because writing runs backwards; in the output the length comes first.
    p = PutBytesBack(p, v);
    return PutVarintBack(p, v.size());
  }
}

// Reads a map key or value by its own kind, whatever wire type its tag had.
template <class T>
[[gnu::always_inline]] inline Rc ReadValue(const uint8_t*& p, const uint8_t* base, const uint8_t* end, T& out,
                                           Failure& f) {
  if constexpr (kIsVarint<T>) {
    uint64_t v;
    // Passes the end of the whole input as look-ahead room, so short ranges such as map entries
    // can still use the fast read.
    if (Rc rc = ReadVarint(p, end, v, f.input_end)) return rc;
    out = static_cast<T>(v);  // a 32-bit field keeps the low 32 bits
    return kOk;
  } else if constexpr (kIsMessage<T>) {
    const uint8_t* stop;
    if (Rc rc = ReadLength(p, base, end, stop)) return rc;
    // Starts from a fresh value, so when an entry carries its value twice the second replaces the
    // first and is not merged into it.
    out.emplace();
    // The nested message becomes its own base for offsets, and `stop` its end, so it cannot read
    // into what follows. It works on a copy of the position, hence the assignment after it.
    if (Rc rc = UnmarshalRange(*out, p, stop, f)) return rc;
    p = stop;
    return kOk;
  } else {
    const uint8_t* stop;
    if (Rc rc = ReadLength(p, base, end, stop)) return rc;
    // Replaces the old text, so a string field that occurs twice keeps the last one.
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = stop;
    return kOk;
  }
}

// ---------------------------------------------------------------- field table

template <size_t N>
struct Lit {
  // Holds a string literal in a form that can be a template argument, which needs a public array
  // member instead of a pointer. N counts the terminating zero, which view() leaves off.
  char s[N];
  constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }  // NOLINT: literal conversion
  constexpr std::string_view view() const { return std::string_view(s, N - 1); }
};

template <class>
struct MemberTraits;
// Takes a pointer to member apart, so that a Field can name its message and value type from the
// member alone.
template <class M, class T>
struct MemberTraits<T M::*> {
  using Msg = M;
  using Value = T;
};

// One field: number, member, the member's name (used in error texts) and the
// schema name (used in the descriptor; they differ only for ArgSLS.table).
template <int Num, auto Member, Lit Name, Lit SchemaName = Name, bool Bytes = false>
struct Field {
  using Msg = typename MemberTraits<decltype(Member)>::Msg;
  using Value = typename MemberTraits<decltype(Member)>::Value;
  static constexpr int kNum = Num;
  static constexpr bool kBytes = Bytes;
  static constexpr std::string_view kName = Name.view();
  static constexpr std::string_view kSchemaName = SchemaName.view();
  // 15 << 3 | 2 is 122 and fits one varint byte, while 16 << 3 is 128 and would need two.
  // FieldSize counts one byte per tag and FieldPut writes one, so both would have to change before
  // a larger number is allowed.
  static_assert(Num > 0 && Num < 16, "tags are one byte");
  // Field 9 as a length-delimited value gives 9 << 3 | 2 = 74, or 0x4a.
  static constexpr uint8_t Tag(int wt) { return static_cast<uint8_t>(Num << 3 | wt); }
  static const Value& Get(const Msg& m) { return m.*Member; }
  static Value& Mut(Msg& m) { return m.*Member; }
};
// Encoded exactly like a string field; the flag matters just to the schema descriptor, where it
// selects bytes instead of string.
template <int Num, auto Member, Lit Name>
using BytesField = Field<Num, Member, Name, Name, true>;

// One specialization per message. kIndex is the position in AllMessages and is what Descriptor()
// hands out, so the two must change together. Fields are listed by ascending number, and that
// order becomes the order on the wire.
template <class M>
struct Schema;

#define FIELD(num, Type, member) Field<num, &Type::member, #member>
#define BYTES(num, Type, member) BytesField<num, &Type::member, #member>

template <>
struct Schema<FromHall> {
  static constexpr std::string_view kName = "FromHall";
  static constexpr int kIndex = 0;
  using Fields = std::tuple<FIELD(1, FromHall, UserID), FIELD(2, FromHall, HallID), FIELD(3, FromHall, Version),
                            FIELD(4, FromHall, Session), FIELD(5, FromHall, AppID), FIELD(6, FromHall, ChannelID),
                            FIELD(7, FromHall, Region), FIELD(8, FromHall, OpType), BYTES(9, FromHall, GUID),
                            BYTES(10, FromHall, IP), FIELD(11, FromHall, HallOperatedProps),
                            BYTES(12, FromHall, FromClientData), BYTES(13, FromHall, FromHallData)>;
};
template <>
struct Schema<ToHall> {
  static constexpr std::string_view kName = "ToHall";
  static constexpr int kIndex = 1;
  using Fields =
      std::tuple<FIELD(1, ToHall, UserID), FIELD(2, ToHall, HallID), FIELD(3, ToHall, Version), BYTES(4, ToHall, GUID),
                 FIELD(5, ToHall, OpType), FIELD(6, ToHall, OfflineOperate), FIELD(7, ToHall, Result),
                 FIELD(8, ToHall, HallOperatedProps), FIELD(9, ToHall, PropsToOperate), BYTES(10, ToHall, ToClientData),
                 BYTES(11, ToHall, ToHallData)>;
};
template <>
struct Schema<ToHallReply> {
  static constexpr std::string_view kName = "ToHallReply";
  static constexpr int kIndex = 2;
  using Fields = std::tuple<FIELD(1, ToHallReply, Status), FIELD(2, ToHallReply, Msg)>;
};
template <>
struct Schema<ReplyCommon> {
  static constexpr std::string_view kName = "ReplyCommon";
  static constexpr int kIndex = 3;
  using Fields = std::tuple<FIELD(1, ReplyCommon, Status), FIELD(2, ReplyCommon, Msg)>;
};
template <>
struct Schema<ArgSmsCaptcha> {
  static constexpr std::string_view kName = "ArgSmsCaptcha";
  static constexpr int kIndex = 4;
  using Fields = std::tuple<FIELD(1, ArgSmsCaptcha, Phone), FIELD(2, ArgSmsCaptcha, Code)>;
};
template <>
struct Schema<ArgKafka> {
  static constexpr std::string_view kName = "ArgKafka";
  static constexpr int kIndex = 5;
  using Fields = std::tuple<FIELD(1, ArgKafka, Topic), FIELD(2, ArgKafka, Value), FIELD(3, ArgKafka, Timestamp)>;
};
template <>
struct Schema<ArgPromotionUpdateData> {
  static constexpr std::string_view kName = "ArgPromotionUpdateData";
  static constexpr int kIndex = 6;
  using Fields = std::tuple<FIELD(1, ArgPromotionUpdateData, UserID), FIELD(2, ArgPromotionUpdateData, Data)>;
};
template <>
struct Schema<ArgSLS> {
  static constexpr std::string_view kName = "ArgSLS";
  static constexpr int kIndex = 7;
  using Fields = std::tuple<Field<1, &ArgSLS::Table, "Table", "table">, FIELD(2, ArgSLS, Data)>;
};
template <>
struct Schema<ArgWhereUser> {
  static constexpr std::string_view kName = "ArgWhereUser";
  static constexpr int kIndex = 8;
  using Fields = std::tuple<FIELD(1, ArgWhereUser, UserID)>;
};
// Number 3 has no entry, so a field 3 that arrives is kept among the unknown fields and written
// back on encoding.
template <>
struct Schema<ReplyWhereUser> {
  static constexpr std::string_view kName = "ReplyWhereUser";
  static constexpr int kIndex = 9;
  using Fields =
      std::tuple<FIELD(1, ReplyWhereUser, UserID), FIELD(2, ReplyWhereUser, HallID), FIELD(4, ReplyWhereUser, Session)>;
};
template <>
struct Schema<ArgCmdMsg> {
  static constexpr std::string_view kName = "ArgCmdMsg";
  static constexpr int kIndex = 10;
  using Fields = std::tuple<FIELD(1, ArgCmdMsg, UserID), FIELD(2, ArgCmdMsg, Cmd)>;
};
template <>
struct Schema<ArgAddUserRelation> {
  static constexpr std::string_view kName = "ArgAddUserRelation";
  static constexpr int kIndex = 11;
  using Fields = std::tuple<FIELD(1, ArgAddUserRelation, UserID), FIELD(2, ArgAddUserRelation, FriendID),
                            FIELD(3, ArgAddUserRelation, Event)>;
};
template <>
struct Schema<ArgGetProp> {
  static constexpr std::string_view kName = "ArgGetProp";
  static constexpr int kIndex = 12;
  using Fields = std::tuple<FIELD(1, ArgGetProp, UserID), FIELD(2, ArgGetProp, DataIDs), FIELD(3, ArgGetProp, Data)>;
};
template <>
struct Schema<ReplyGetProp> {
  static constexpr std::string_view kName = "ReplyGetProp";
  static constexpr int kIndex = 13;
  using Fields = std::tuple<FIELD(1, ReplyGetProp, Data)>;
};
template <>
struct Schema<ArgOpData> {
  static constexpr std::string_view kName = "ArgOpData";
  static constexpr int kIndex = 14;
  using Fields = std::tuple<FIELD(1, ArgOpData, UserID), FIELD(2, ArgOpData, Options), FIELD(3, ArgOpData, OpType),
                            FIELD(4, ArgOpData, Ext), FIELD(5, ArgOpData, Data)>;
};
template <>
struct Schema<ReplyOpData> {
  static constexpr std::string_view kName = "ReplyOpData";
  static constexpr int kIndex = 15;
  using Fields = std::tuple<FIELD(1, ReplyOpData, Data)>;
};
template <>
struct Schema<DataValue> {
  static constexpr std::string_view kName = "DataValue";
  static constexpr int kIndex = 16;
  // Three varint fields of one tag byte and at most ten value bytes give 33. It must grow with the
  // field list, or the bound that Marshal relies on for its stack buffer becomes too low.
  static constexpr size_t kFixedBound = size_t{3} * (1 + 10);  // the encoding without unknown fields is at most this
  using Fields = std::tuple<FIELD(1, DataValue, Value), FIELD(2, DataValue, Before), FIELD(3, DataValue, After)>;
};

#undef FIELD
#undef BYTES

// ---------------------------------------------------------------- per-field codec

template <class F>
inline size_t FieldSize(const typename F::Msg& m) {
  using V = typename F::Value;
  // Has to match FieldPut byte for byte: the buffer writers place the end of the message by this
  // size and fill backwards from there, so a difference would shift or overrun the output.
  const V& v = F::Get(m);
  if constexpr (kIsVarint<V>) {
    // Zero is the proto3 default and is not sent. An int32 of -1 costs 1 + 10 = 11 bytes.
    return v == 0 ? 0 : 1 + VarintLen(Widen(v));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v.empty() ? 0 : 1 + VarintLen(v.size()) + v.size();
  } else if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
    // The list is packed behind a single tag and length: {1, 300} has a payload of 1 + 2 bytes and
    // takes 5 in total. An empty list takes nothing.
    if (v.empty()) return 0;
    size_t l = 0;
    for (int32_t e : v) l += VarintLen(Widen(e));
    return 1 + VarintLen(l) + l;
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    size_t n = 0;
    // Each element has its own tag, and an empty string in the list still costs two bytes,
    // otherwise the list would come back shorter.
    for (const std::string& e : v) n += 1 + VarintLen(e.size()) + e.size();
    return n;
  } else {
    static_assert(IsMap<V>::value);
    using MV = typename IsMap<V>::Value;
    size_t n = 0;
    for (const auto& [key, value] : v) {
      // Key 5 with a DataValue of one small number: key 2 bytes, value 1 + 1 + 2, so the entry is
      // 6 and the field 8. Without a value the entry is the key alone.
      size_t entry = 1 + ValueSize(key);
      if constexpr (kIsMessage<MV>) {
        if (value) {
          size_t l = SizeOf(*value);
          entry += 1 + VarintLen(l) + l;
        }
      } else {
        entry += 1 + ValueSize(value);
      }
      n += 1 + VarintLen(entry) + entry;
    }
    return n;
  }
}

template <class F>
inline uint8_t* FieldPut(const typename F::Msg& m, uint8_t* p) {
  using V = typename F::Value;
  // Writes payload, then length, then tag, moving p down, and returns the new front. A default
  // value writes nothing and returns p as it came.
  const V& v = F::Get(m);
  if constexpr (kIsVarint<V>) {
    if (v != 0) {
      p = PutVarintBack(p, Widen(v));
      *--p = F::Tag(0);
    }
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!v.empty()) {
      p = PutBytesBack(p, v);
      p = PutVarintBack(p, v.size());
      *--p = F::Tag(2);
    }
  } else if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
    if (!v.empty()) {
      // Remembers where the payload ends, so its length is the distance p has moved and needs no
      // separate sizing pass.
      uint8_t* end = p;
      // Runs from the last element to the first, so that the list reads in its own order from the
      // front.
      for (auto it = v.rbegin(); it != v.rend(); ++it) p = PutVarintBack(p, Widen(*it));
      p = PutVarintBack(p, static_cast<uint64_t>(end - p));
      *--p = F::Tag(2);
    }
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      p = PutBytesBack(p, *it);
      p = PutVarintBack(p, it->size());
      *--p = F::Tag(2);
    }
  } else {
    using MK = typename IsMap<V>::Key;
    using MV = typename IsMap<V>::Value;
    // Entries come out in the iteration order of the hash map, so equal maps may encode to
    // different bytes. Callers that need stable output use the deterministic form of
    // AppendMarshal.
    for (const auto& [key, value] : v) {
      uint8_t* end = p;
      if constexpr (kIsMessage<MV>) {
        // A key whose value is absent is written without field 2, and the decoder gives back an
        // absent value. 0x12 is field 2 with wire type 2.
        if (value) {
          uint8_t* vend = p;
          p = PutMessageBack(*value, p);
          p = PutVarintBack(p, static_cast<uint64_t>(vend - p));
          *--p = 0x12;
        }
      } else {
        p = PutValueBack(p, value);
        *--p = static_cast<uint8_t>(2 << 3 | WireTypeOf<MV>());
      }
      // Written after the value and therefore in front of it, which gives the key-then-value form
      // that the quick path in FieldParse looks for.
      p = PutValueBack(p, key);
      *--p = static_cast<uint8_t>(1 << 3 | WireTypeOf<MK>());
      p = PutVarintBack(p, static_cast<uint64_t>(end - p));
      *--p = F::Tag(2);
    }
  }
  return p;
}

template <class F>
inline Rc FieldParse(typename F::Msg& m, int wt, const uint8_t*& p, const uint8_t* base, const uint8_t* end,
                     Failure& f) {
  using V = typename F::Value;
  // Called with p just behind the tag; on success p stands behind the field. A wire type that does
  // not suit the member is an error and is not treated as an unknown field.
  V& v = F::Mut(m);
  auto wrong = [&] {
    f.wire_type = wt;
    f.field = F::kName;
    return kWrongWireType;
  };
  if constexpr (kIsVarint<V>) {
    if (wt != 0) return wrong();
    uint64_t x;
    if (Rc rc = ReadVarint(p, end, x, f.input_end)) return rc;
    // Overwrites, so the last occurrence wins, and a zero that is sent explicitly does reset the
    // member.
    v = static_cast<V>(x);
    return kOk;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (wt != 2) return wrong();
    return ReadValue(p, base, end, v, f);
  } else if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
    uint64_t x;
    // A list is accepted both as single elements and packed, and both append, so a message may mix
    // the two. What was appended before a failure stays in the list.
    if (wt == 0) {
      if (Rc rc = ReadVarint(p, end, x)) return rc;
      v.push_back(static_cast<int32_t>(x));
      return kOk;
    }
    if (wt != 2) return wrong();
    const uint8_t* stop;
    if (Rc rc = ReadLength(p, base, end, stop)) return rc;
    // Every varint has exactly one byte below 0x80, so counting those gives the number of
    // elements: 01 ac 02 holds two. The reservation cannot exceed the payload size.
    v.reserve(v.size() + static_cast<size_t>(std::count_if(p, stop, [](uint8_t b) { return b < 0x80; })));
    while (p < stop) {
      // Bounded by the payload rather than the message, so an element that crosses its end is
      // reported as kEOF.
      if (Rc rc = ReadVarint(p, stop, x)) return rc;
      v.push_back(static_cast<int32_t>(x));
    }
    return kOk;
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    if (wt != 2) return wrong();
    // The element joins the list only once its length and bytes are read.
    const uint8_t* stop;
    if (Rc rc = ReadLength(p, base, end, stop)) return rc;
    v.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = stop;
    return kOk;
  } else {
    if (wt != 2) return wrong();
    const uint8_t* stop;
    if (Rc rc = ReadLength(p, base, end, stop)) return rc;
    if constexpr (kIsMessage<typename IsMap<V>::Value>) {
      // The form encoders write, a varint key and then the value filling the
      // rest of the entry, for a key not yet in the map: the value is
      // decoded in place, and taken out again if it cannot be read whole.
      // Anything else takes the general way below.
      const uint8_t* q = p;
      uint64_t k;
      const uint8_t* vstop;
      // Works on q, so p is untouched when a step fails and the general way can start over. For 08
      // 05 12 02 08 07, key 5 is read, 12 opens the value, and its length 2 ends at `stop`. A
      // value that ends earlier has something behind it and does not qualify.
      if (q < stop && *q == 0x08 && (++q, ReadVarint(q, stop, k, f.input_end) == kOk) && q < stop && *q == 0x12 &&
          (++q, ReadLength(q, base, stop, vstop) == kOk) && vstop == stop) {
        auto [it, inserted] = v.try_emplace(static_cast<int32_t>(k));
        // For a key already present nothing was inserted. The general way then decodes into a
        // separate value first, so the old one survives if decoding fails.
        if (inserted) {
          if (Rc rc = UnmarshalRange(it->second.emplace(), q, stop, f)) {
            // Without this the map would keep a half-decoded value under the new key.
            v.erase(it);
            return rc;
          }
          p = stop;
          return kOk;
        }
      }
    }
    // An entry may lack either part: the key then stays zero or empty, the value zero, empty or,
    // for a DataValue, absent.
    typename IsMap<V>::Key key{};
    typename IsMap<V>::Value value{};
    while (p < stop) {
      const uint8_t* pre = p;
      uint64_t tag;
      if (Rc rc = ReadVarint(p, stop, tag, f.input_end)) return rc;
      int32_t num = static_cast<int32_t>(tag >> 3);
      if (num == 1) {
        if (Rc rc = ReadValue(p, base, stop, key, f)) return rc;
      } else if (num == 2) {
        // Parts may come in either order and more than once; the last one counts.
        if (Rc rc = ReadValue(p, base, stop, value, f)) return rc;
      } else {
        size_t n;
        // Starts from `pre`, since SkipField wants to read the tag itself. Unlike at message
        // level, the skipped bytes are dropped, as an entry has nowhere to keep them.
        if (Rc rc = SkipField(pre, stop, n, f)) return rc;
        p = pre + n;
      }
    }
    // A later entry for the same key replaces the earlier one as a whole.
    v.insert_or_assign(std::move(key), std::move(value));
    return kOk;
  }
}

template <class F>
void FieldMerge(typename F::Msg& dst, const typename F::Msg& src) {
  using V = typename F::Value;
  // A zero number or empty text in the source cannot be told from one never set, so it leaves the
  // destination alone. Map entries replace those with the same key without merging their values,
  // and lists are appended.
  const V& s = F::Get(src);
  V& d = F::Mut(dst);
  if constexpr (kIsVarint<V>) {
    if (s != 0) d = s;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (!s.empty()) d = s;
  } else if constexpr (IsMap<V>::value) {
    for (const auto& [key, value] : s) d.insert_or_assign(key, value);
  } else {
    d.insert(d.end(), s.begin(), s.end());
  }
}

template <class F>
void FieldDiscardUnknown(typename F::Msg& m) {
  using V = typename F::Value;
  // The only nested messages are DataValue map values, so other fields need no work. The message's
  // own unknown bytes are cleared by DiscardUnknown itself.
  if constexpr (IsMap<V>::value) {
    if constexpr (kIsMessage<typename IsMap<V>::Value>) {
      for (auto& [key, value] : F::Mut(m)) {
        if (value) value->DiscardUnknown();
      }
    }
  }
}

// ---------------------------------------------------------------- message level

// A bound on FieldSize that costs no varint arithmetic: every varint is
// counted at ten bytes, so only texts and nested unknown fields are read.
template <class F>
inline size_t FieldSizeBound(const typename F::Msg& m) {
  using V = typename F::Value;
  // Must never be below FieldSize: Marshal writes into its stack buffer on the strength of this
  // number alone. Being too high merely sends a message down the slower way.
  const V& v = F::Get(m);
  constexpr size_t kVarint = 10;
  if constexpr (kIsVarint<V>) {
    // Counted even for a zero that will not be written, which spares looking at the value.
    return 1 + kVarint;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return 1 + kVarint + v.size();
  } else if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
    return 1 + kVarint + kVarint * v.size();
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    size_t n = (1 + kVarint) * v.size();
    for (const std::string& e : v) n += e.size();
    return n;
  } else {
    using MK = typename IsMap<V>::Key;
    using MV = typename IsMap<V>::Value;
    // Per entry: tag, length, key tag and key, value tag and value.
    size_t n = (1 + kVarint + 1 + kVarint + 1 + kVarint) * v.size();
    if constexpr (kIsMessage<MV>) {
      // Adds 33 for the value's own fields to the 33 for the entry's tags, lengths and key. Key
      // lengths are not added here, because maps with DataValue values have integer keys; a text
      // key would need them.
      n += Schema<DataValue>::kFixedBound * v.size();
      for (const auto& [key, value] : v) {
        if (value) n += value->unknown_fields.size();
      }
    } else if constexpr (!kIsVarint<MK> || !kIsVarint<MV>) {
      for (const auto& [key, value] : v) {
        if constexpr (!kIsVarint<MK>) n += key.size();
        if constexpr (!kIsVarint<MV>) n += value.size();
      }
    }
    return n;
  }
}

template <class M>
size_t SizeBoundOf(const M& m) {
  // Field types are empty, so making a tuple of them costs nothing; they serve to carry their
  // types into the fold. The raw unknown bytes start the sum, as they are copied out unchanged.
  return std::apply([&](auto... fs) { return (FieldSizeBound<decltype(fs)>(m) + ... + m.unknown_fields.size()); },
                    typename Schema<M>::Fields());
}

template <class M, size_t... I>
inline uint8_t* PutFieldsBack(const M& m, uint8_t* p, std::index_sequence<I...>) {
  using Fs = typename Schema<M>::Fields;
  // The fold runs left to right, so the index is turned round to write the last field first. With
  // three fields the order is 2, 1, 0, and the lowest number ends up in front.
  constexpr size_t n = sizeof...(I);
  ((p = FieldPut<std::tuple_element_t<n - 1 - I, Fs>>(m, p)), ...);
  return p;
}

template <class M>
uint8_t* PutMessageBack(const M& m, uint8_t* p) {
  // Written first, therefore last in the output: unknown fields follow the known ones. At least
  // SizeOf(m) bytes must be free before p, as no writer below here checks.
  p = PutBytesBack(p, m.unknown_fields);
  using Fs = typename Schema<M>::Fields;
  return PutFieldsBack(m, p, std::make_index_sequence<std::tuple_size_v<Fs>>());
}

template <class M>
size_t SizeOf(const M& m) {
  // Walks the whole message, nested values included, and caches nothing, so each call costs the
  // full pass.
  return std::apply([&](auto... fs) { return (FieldSize<decltype(fs)>(m) + ... + m.unknown_fields.size()); },
                    typename Schema<M>::Fields());
}

template <class M, class... Fs>
inline Rc ParseKnown(M& m, int32_t num, int wt, const uint8_t*& p, const uint8_t* base, const uint8_t* end, Failure& f,
                     bool& known, std::tuple<Fs...>*) {
  Rc rc = kOk;
  // Stops at the first field with this number. The comma expression yields true whatever
  // FieldParse returned, so a failed parse still counts as known and rc carries the error. The
  // tuple pointer is null and serves to deduce the field types.
  known = ((num == Fs::kNum && ((rc = FieldParse<Fs>(m, wt, p, base, end, f)), true)) || ...);
  return rc;
}

template <class M>
Rc UnmarshalRange(M& m, const uint8_t* base, const uint8_t* end, Failure& f) {
  // Adds to what m already holds and does not clear it, so lists grow and maps gain entries. On an
  // error m keeps whatever was decoded before it.
  const uint8_t* p = base;
  while (p < end) {
    const uint8_t* pre = p;
    uint64_t tag;
    if (Rc rc = ReadVarint(p, end, tag, f.input_end)) return rc;
    // Keeps the low 32 bits as a signed number, so an oversized tag can come out as zero or
    // negative and is refused below.
    int32_t num = static_cast<int32_t>(tag >> 3);
    int wt = static_cast<int>(tag & 7);
    // Tested before the field number, so an end-group tag gets its own error even when its number
    // is also illegal.
    if (wt == 4) {
      f.message = Schema<M>::kName;
      return kEndGroupNonGroup;
    }
    if (num <= 0) {
      f.message = Schema<M>::kName;
      f.field_number = num;
      f.wire_type = wt;
      return kIllegalTag;
    }
    bool known;
    if (Rc rc = ParseKnown(m, num, wt, p, base, end, f, known, static_cast<typename Schema<M>::Fields*>(nullptr))) {
      return rc;
    }
    if (!known) {
      size_t n;
      if (Rc rc = SkipField(pre, end, n, f)) return rc;
      // Copies the raw bytes from the tag on, in the order received, so encoding the message again
      // passes on fields this schema does not know.
      m.unknown_fields.append(reinterpret_cast<const char*>(pre), n);
      p = pre + n;
    }
  }
  return kOk;
}

template <class M>
base::Error Unmarshal(M& m, std::string_view data) {
  Failure f;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // Set before decoding starts, because the varint reads use it as their look-ahead limit.
  f.input_end = p + data.size();
  f.rc = UnmarshalRange(m, p, p + data.size(), f);
  if (f.rc == kOk) return {};
  return ToError(f);
}

template <class M>
base::Result<std::string> Marshal(const M& m) {
  // A message whose bound fits on the stack is encoded there first (the
  // encoder writes back to front, so it needs no exact size) and copied
  // out; that saves the exact-size pass, which costs as much as encoding.
  constexpr size_t kStackBytes = 4096;
  // A message with nothing but one map of DataValue is bounded by 66 bytes an entry if no value
  // has unknown fields: 62 entries give 4092 and fit, 63 give 4158 and take the exact way.
  if (SizeBoundOf(m) <= kStackBytes) {
    // Left uninitialised, since just the bytes from `start` to `end` are ever read.
    uint8_t buf[kStackBytes];
    uint8_t* const end = buf + kStackBytes;
    const uint8_t* start = PutMessageBack(m, end);
    return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  }
  size_t n = SizeOf(m);
  std::string out(n, '\0');
  // The string has exactly the encoded size, so the backward writing ends at its first byte. This
  // depends on SizeOf and PutMessageBack agreeing.
  PutMessageBack(m, reinterpret_cast<uint8_t*>(out.data()) + n);
  return out;
}

base::Error BufferTooSmall(std::string_view name, size_t have, size_t need) {
  return base::Errorf("proto: %s: buffer of %d bytes is too small for %d", name, have, need);
}

// ---------------------------------------------------------------- schema descriptor

template <class T>
gpb::FieldDescriptorProto::Type ProtoTypeOf(bool bytes) {
  using FD = gpb::FieldDescriptorProto;
  // `bytes` matters to strings alone. Whatever matches none of the tests is described as a
  // message, which here is the optional DataValue.
  if constexpr (std::is_same_v<T, uint32_t>) return FD::TYPE_UINT32;
  if constexpr (std::is_same_v<T, int32_t>) return FD::TYPE_INT32;
  if constexpr (std::is_same_v<T, int64_t>) return FD::TYPE_INT64;
  if constexpr (std::is_same_v<T, std::string>) return bytes ? FD::TYPE_BYTES : FD::TYPE_STRING;
  return FD::TYPE_MESSAGE;
}

void DescribeScalar(gpb::FieldDescriptorProto* fd, std::string_view name, int number,
                    gpb::FieldDescriptorProto::Type type) {
  fd->set_name(std::string(name));
  fd->set_number(number);
  fd->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
  fd->set_type(type);
  // DataValue is the one message used as a value; the leading dot makes the name absolute. A map
  // field also passes through here and gets its entry type set afterwards by DescribeField.
  if (type == gpb::FieldDescriptorProto::TYPE_MESSAGE) fd->set_type_name(".protocol.DataValue");
  // None of the names contains an underscore, so the JSON name equals the field name.
  fd->set_json_name(std::string(name));
}

template <class F>
void DescribeField(gpb::DescriptorProto* msg) {
  using V = typename F::Value;
  auto* fd = msg->add_field();
  if constexpr (IsMap<V>::value) {
    // RegisterAll puts the same entry name together on its own; the two must stay alike, or a
    // recorded type name would not be found in the built file.
    std::string entry = std::string(F::kSchemaName) + "Entry";
    DescribeScalar(fd, F::kSchemaName, F::kNum, gpb::FieldDescriptorProto::TYPE_MESSAGE);
    // Protocol Buffers describes a map as a repeated nested message with fields key = 1 and value
    // = 2, marked by the map_entry option.
    fd->set_label(gpb::FieldDescriptorProto::LABEL_REPEATED);
    fd->set_type_name(".protocol." + std::string(Schema<typename F::Msg>::kName) + "." + entry);
    auto* nested = msg->add_nested_type();
    nested->set_name(entry);
    DescribeScalar(nested->add_field(), "key", 1, ProtoTypeOf<typename IsMap<V>::Key>(false));
    DescribeScalar(nested->add_field(), "value", 2, ProtoTypeOf<typename IsMap<V>::Value>(false));
    nested->mutable_options()->set_map_entry(true);
  } else if constexpr (std::is_same_v<V, std::vector<int32_t>> || std::is_same_v<V, std::vector<std::string>>) {
    // No packed option is needed: proto3 packs repeated integers by default, which is how FieldPut
    // writes them.
    DescribeScalar(fd, F::kSchemaName, F::kNum, ProtoTypeOf<typename V::value_type>(false));
    fd->set_label(gpb::FieldDescriptorProto::LABEL_REPEATED);
  } else {
    DescribeScalar(fd, F::kSchemaName, F::kNum, ProtoTypeOf<V>(F::kBytes));
  }
}

template <class M>
void DescribeMessage(gpb::FileDescriptorProto* file) {
  auto* msg = file->add_message_type();
  msg->set_name(std::string(Schema<M>::kName));
  std::apply([&](auto... fs) { (DescribeField<decltype(fs)>(msg), ...); }, typename Schema<M>::Fields());
}

// Carries a list of types and no data. The order in AllMessages decides the order in the schema
// file, the indexes behind kIndex and the order in which names are recorded.
template <class... Ms>
struct MessageList {};
using AllMessages = MessageList<FromHall, ToHall, ToHallReply, ReplyCommon, ArgSmsCaptcha, ArgKafka,
                                ArgPromotionUpdateData, ArgSLS, ArgWhereUser, ReplyWhereUser, ArgCmdMsg,
                                ArgAddUserRelation, ArgGetProp, ReplyGetProp, ArgOpData, ReplyOpData, DataValue>;

template <class... Ms>
std::string BuildFileDescriptor(MessageList<Ms...>) {
  gpb::FileDescriptorProto file;
  // Has to equal the name that Init() registers the file under, as the registry refuses a
  // mismatch.
  file.set_name("rpcdata.proto");
  file.set_package("protocol");
  (DescribeMessage<Ms>(&file), ...);
  file.set_syntax("proto3");
  return file.SerializeAsString();
}

// ---------------------------------------------------------------- runtime message

template <class T>
void SetScalar(const gpb::Reflection* r, gpb::Message* out, const gpb::FieldDescriptor* fd, const T& v) {
  if constexpr (std::is_same_v<T, uint32_t>) r->SetUInt32(out, fd, v);
  if constexpr (std::is_same_v<T, int32_t>) r->SetInt32(out, fd, v);
  if constexpr (std::is_same_v<T, int64_t>) r->SetInt64(out, fd, v);
  if constexpr (std::is_same_v<T, std::string>) r->SetString(out, fd, v);
}

template <class M>
void ToRuntime(const M& m, gpb::Message* out);

template <class F>
void FieldToRuntime(const typename F::Msg& m, gpb::Message* out) {
  using V = typename F::Value;
  const gpb::Reflection* r = out->GetReflection();
  // The runtime type is built from the same table, so each number listed there has a descriptor.
  const gpb::FieldDescriptor* fd = out->GetDescriptor()->FindFieldByNumber(F::kNum);
  const V& v = F::Get(m);
  if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
    for (int32_t e : v) r->AddInt32(out, fd, e);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    for (const std::string& e : v) r->AddString(out, fd, e);
  } else if constexpr (IsMap<V>::value) {
    for (const auto& [key, value] : v) {
      // Reflection shows a map as repeated entry messages, so an entry is added and its two fields
      // are set by number. Keys are already unique, coming from a map.
      gpb::Message* entry = r->AddMessage(out, fd);
      const gpb::Reflection* er = entry->GetReflection();
      const gpb::Descriptor* ed = entry->GetDescriptor();
      SetScalar(er, entry, ed->FindFieldByNumber(1), key);
      if constexpr (kIsMessage<typename IsMap<V>::Value>) {
        // MutableMessage would create the value, so it is called just when there is one, and an
        // absent value stays unset.
        if (value) ToRuntime(*value, er->MutableMessage(entry, ed->FindFieldByNumber(2)));
      } else {
        SetScalar(er, entry, ed->FindFieldByNumber(2), value);
      }
    }
  } else {
    SetScalar(r, out, fd, v);
  }
}

template <class M>
void ToRuntime(const M& m, gpb::Message* out) {
  std::apply([&](auto... fs) { (FieldToRuntime<decltype(fs)>(m, out), ...); }, typename Schema<M>::Fields());
  // The kept bytes are parsed into the runtime message's own unknown fields, so they appear in its
  // text and in its deterministic encoding.
  if (!m.unknown_fields.empty()) {
    out->GetReflection()->MutableUnknownFields(out)->ParseFromArray(m.unknown_fields.data(),
                                                                    static_cast<int>(m.unknown_fields.size()));
  }
}

template <class M>
std::unique_ptr<gpb::Message> RuntimeMessage(const M& m) {
  // Makes the conversion work even when the caller never ran Init(); after the first time it costs
  // very little.
  Init();
  std::unique_ptr<gpb::Message> out = Registry::Global().NewMessage(M::kFullName);
  if (out != nullptr) ToRuntime(m, out.get());
  return out;
}

template <class M>
base::Error AppendMarshal(const M& m, std::string* b, bool deterministic) {
  // The plain form grows the string and encodes straight into the new part, keeping what was
  // there. The deterministic form goes through the runtime message, whose serializer sorts map
  // entries by key.
  if (!deterministic) {
    size_t n = SizeOf(m);
    size_t old = b->size();
    b->resize(old + n);
    PutMessageBack(m, reinterpret_cast<uint8_t*>(b->data()) + old + n);
    return {};
  }
  std::unique_ptr<gpb::Message> rt = RuntimeMessage(m);
  if (rt == nullptr) return base::Errorf("proto: %s is not registered", M::kFullName);
  gpb::io::StringOutputStream stream(b);  // appends to *b
  // Declared after the stream so that it is destroyed first: its destructor gives unused buffer
  // space back, and *b has its final length only then.
  gpb::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(true);
  if (!rt->SerializePartialToCodedStream(&out)) return base::Errorf("proto: %s: runtime encoding failed", M::kFullName);
  return {};
}

template <class... Ms>
void RegisterAll(MessageList<Ms...>) {
  Registry& reg = Registry::Global();
  // The pointer is null and never followed; it tells the generic lambda which message type to
  // handle.
  auto register_one = [&](auto* tag) {
    using M = std::remove_pointer_t<decltype(tag)>;
    reg.RegisterType(M::kFullName);
    std::apply(
        [&](auto... fs) {
          auto entry = [&](auto f) {
            using F = decltype(f);
            if constexpr (IsMap<typename F::Value>::value) {
              // Recorded right after the owning message, in field order, since the registry
              // reports names in the order they were recorded.
              reg.RegisterType(std::string(M::kFullName) + "." + std::string(F::kSchemaName) + "Entry");
            }
          };
          (entry(fs), ...);
        },
        typename Schema<M>::Fields());
  };
  (register_one(static_cast<Ms*>(nullptr)), ...);
}

}  // namespace

// ---------------------------------------------------------------- public pieces

int encodeVarintRpcdata(uint8_t* buf, int offset, uint64_t v) {
  // `offset` is where the varint ends, and the result is where it begins: 300 at offset 10 fills
  // bytes 8 and 9 and returns 8.
  return static_cast<int>(PutVarintBack(buf + offset, v) - buf);
}

int sovRpcdata(uint64_t v) { return VarintLen(v); }

base::Result<int> skipRpcdata(std::string_view data) {
  Failure f;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = 0;
  // Measures the first field and ignores what follows it. Empty input gives the unexpected EOF
  // error, not a length of zero.
  f.rc = SkipField(p, p + data.size(), n, f);
  if (f.rc != kOk) return ToError(f);
  return static_cast<int>(n);
}

std::string_view FileDescriptorRpcdata() {
  // Built once and never freed, so the returned view stays valid until the process ends, even for
  // code that runs during static destruction.
  static const std::string* const gz = new std::string(GzipCompress(BuildFileDescriptor(AllMessages())));
  return *gz;
}

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so on return from Init() the
  // registration has been carried out. Later calls do nothing.
  std::call_once(once, [] {
    (void)ErrInvalidLengthRpcdata();
    (void)ErrIntOverflowRpcdata();
    (void)ErrUnexpectedEndOfGroupRpcdata();
    (void)ErrUnexpectedEOF();
    RegisterAll(AllMessages());
    base::Error err = Registry::Global().RegisterFile("rpcdata.proto", FileDescriptorRpcdata());
    // The descriptor is built from the same tables as the codec; a refusal is
    // a programming error, reported and otherwise survived.
    if (err) base::stdlog::Printf("%v", err);
  });
}

// Gives a message its public methods on top of the templates above. MarshalTo writes at the front
// of the buffer and MarshalToSizedBuffer at its end: with 100 bytes and a 30-byte message they
// fill 0 to 29 and 70 to 99, and both return 30. The calls qualified with protocol:: need the
// prefix, since the member of the same name would hide the template. Unmarshal does not reset
// first; callers that want a clean message call Reset.
#define PROTOCOL_MESSAGE_DEFINITIONS(Type)                                                                    \
  base::Result<std::string> Type::Marshal() const { return protocol::Marshal(*this); }                        \
  base::Result<size_t> Type::MarshalTo(std::span<uint8_t> buf) const {                                        \
    size_t n = SizeOf(*this);                                                                                 \
    if (buf.size() < n) return BufferTooSmall(Schema<Type>::kName, buf.size(), n);                            \
    PutMessageBack(*this, buf.data() + n);                                                                    \
    return n;                                                                                                 \
  }                                                                                                           \
  base::Result<size_t> Type::MarshalToSizedBuffer(std::span<uint8_t> buf) const {                             \
    size_t n = SizeOf(*this);                                                                                 \
    if (buf.size() < n) return BufferTooSmall(Schema<Type>::kName, buf.size(), n);                            \
    PutMessageBack(*this, buf.data() + buf.size());                                                           \
    return n;                                                                                                 \
  }                                                                                                           \
  size_t Type::Size() const { return SizeOf(*this); }                                                         \
  base::Error Type::Unmarshal(std::string_view data) { return protocol::Unmarshal(*this, data); }             \
  void Type::Reset() { *this = Type(); }                                                                      \
  std::string Type::String() const {                                                                          \
    std::unique_ptr<gpb::Message> rt = RuntimeMessage(*this);                                                 \
    return rt == nullptr ? std::string() : rt->ShortDebugString();                                            \
  }                                                                                                           \
  std::pair<std::string_view, std::vector<int>> Type::Descriptor() {                                          \
    return {FileDescriptorRpcdata(), {Schema<Type>::kIndex}};                                                 \
  }                                                                                                           \
  base::Error Type::AppendMarshal(std::string* b, bool deterministic) const {                                 \
    return protocol::AppendMarshal(*this, b, deterministic);                                                  \
  }                                                                                                           \
  void Type::Merge(const Type& src) {                                                                         \
    std::apply([&](auto... fs) { (FieldMerge<decltype(fs)>(*this, src), ...); }, Schema<Type>::Fields());     \
    unknown_fields.append(src.unknown_fields);                                                                \
  }                                                                                                           \
  void Type::DiscardUnknown() {                                                                               \
    std::apply([&](auto... fs) { (FieldDiscardUnknown<decltype(fs)>(*this), ...); }, Schema<Type>::Fields()); \
    unknown_fields.clear();                                                                                   \
  }

// A message needs a line here, a Schema specialization and a place in AllMessages; without the
// last it would encode but have no registered runtime type.
PROTOCOL_MESSAGE_DEFINITIONS(FromHall)
PROTOCOL_MESSAGE_DEFINITIONS(ToHall)
PROTOCOL_MESSAGE_DEFINITIONS(ToHallReply)
PROTOCOL_MESSAGE_DEFINITIONS(ReplyCommon)
PROTOCOL_MESSAGE_DEFINITIONS(ArgSmsCaptcha)
PROTOCOL_MESSAGE_DEFINITIONS(ArgKafka)
PROTOCOL_MESSAGE_DEFINITIONS(ArgPromotionUpdateData)
PROTOCOL_MESSAGE_DEFINITIONS(ArgSLS)
PROTOCOL_MESSAGE_DEFINITIONS(ArgWhereUser)
PROTOCOL_MESSAGE_DEFINITIONS(ReplyWhereUser)
PROTOCOL_MESSAGE_DEFINITIONS(ArgCmdMsg)
PROTOCOL_MESSAGE_DEFINITIONS(ArgAddUserRelation)
PROTOCOL_MESSAGE_DEFINITIONS(ArgGetProp)
PROTOCOL_MESSAGE_DEFINITIONS(ReplyGetProp)
PROTOCOL_MESSAGE_DEFINITIONS(ArgOpData)
PROTOCOL_MESSAGE_DEFINITIONS(ReplyOpData)
PROTOCOL_MESSAGE_DEFINITIONS(DataValue)

#undef PROTOCOL_MESSAGE_DEFINITIONS

}  // namespace protocol
