// The hall RPC data messages of the schema "rpcdata.proto" (package
// `protocol`) and their codec: the Protocol Buffers wire encoding with proto3
// rules (zero values not written), fields in ascending number order, unknown
// fields kept in `unknown_fields` and written again after the known ones.
//
// Every message has the same operations:
//   Size, Marshal         the exact length; a new buffer with the encoding
//   MarshalTo(buf)        into the front of buf; MarshalToSizedBuffer: ending at
//                         its end, back to front. Both return the count and
//                         fail, writing nothing, when buf is too small
//   Unmarshal(data)       merges into the message; stops at the first error,
//                         keeping what was decoded before it
//   Reset, DiscardUnknown all fields zero; unknown fields dropped (nested too)
//   String, Descriptor    the runtime's compact text; the gzipped descriptor of
//                         "rpcdata.proto" and the path {message index}
//   AppendMarshal(b, det) the runtime hook (det: map entries in key order)
//   Merge(src)            non-zero scalars and texts replace, lists append, map
//                         entries replace by key
//   Get<Member>()         the field's value; the free protocol::Get<Member> and
//                         protocol::Size of a null message give the zero value
//
// Maps are hash maps, encoded in iteration order, so two encodings of one
// message may differ in entry order. A message is a plain value: copyable,
// comparable with ==, not synchronised (one writer or many readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace protocol {

// Registers the message types and the file "rpcdata.proto" with the
// process-wide registry (see registry.h) and creates the shared error values.
// Runs once; later calls do nothing. The main program calls it at start-up;
// String() and the deterministic marshal call it themselves.
void Init();

// The shared error values of the codec, created once.
const base::Error& ErrInvalidLengthRpcdata();         // "proto: negative length found during unmarshaling"
const base::Error& ErrIntOverflowRpcdata();           // "proto: integer overflow"
const base::Error& ErrUnexpectedEndOfGroupRpcdata();  // "proto: unexpected end of group"
const base::Error& ErrUnexpectedEOF();                // "unexpected EOF"

// Writes v as a base-128 varint that ends just before buf[offset]; returns
// the offset where it starts. The caller makes room for sovRpcdata(v) bytes.
int encodeVarintRpcdata(uint8_t* buf, int offset, uint64_t v);
// Length in bytes of v as a varint.
int sovRpcdata(uint64_t v);
// Length of the one complete field (tag and payload, a whole group included)
// at the start of data; an error when it is malformed or cut off.
base::Result<int> skipRpcdata(std::string_view data);

// Text of the gzip-compressed descriptor of "rpcdata.proto".
std::string_view FileDescriptorRpcdata();

#define PROTOCOL_MESSAGE_OPERATIONS(Type)                                  \
  static constexpr std::string_view kFullName = "protocol." #Type;         \
  base::Result<std::string> Marshal() const;                               \
  base::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;            \
  base::Result<size_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const; \
  size_t Size() const;                                                     \
  base::Error Unmarshal(std::string_view data);                            \
  void Reset();                                                            \
  std::string String() const;                                              \
  static std::pair<std::string_view, std::vector<int>> Descriptor();       \
  base::Error AppendMarshal(std::string* b, bool deterministic) const;     \
  void Merge(const Type& src);                                             \
  void DiscardUnknown();                                                   \
  bool operator==(const Type&) const = default

using Int32Int32Map = std::unordered_map<int32_t, int32_t>;
using Int32Int64Map = std::unordered_map<int32_t, int64_t>;
using StringStringMap = std::unordered_map<std::string, std::string>;

// A message coming from the hall.
struct FromHall {
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string Session;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint32_t Region = 0;
  uint32_t OpType = 0;
  std::string GUID;  // bytes
  std::string IP;    // bytes
  Int32Int32Map HallOperatedProps;
  std::string FromClientData;  // bytes
  std::string FromHallData;    // bytes
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(FromHall);
  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  const std::string& GetSession() const { return Session; }
  uint32_t GetAppID() const { return AppID; }
  uint32_t GetChannelID() const { return ChannelID; }
  uint32_t GetRegion() const { return Region; }
  uint32_t GetOpType() const { return OpType; }
  const std::string& GetGUID() const { return GUID; }
  const std::string& GetIP() const { return IP; }
  const Int32Int32Map& GetHallOperatedProps() const { return HallOperatedProps; }
  const std::string& GetFromClientData() const { return FromClientData; }
  const std::string& GetFromHallData() const { return FromHallData; }
};

// A message going to the hall.
struct ToHall {
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  uint32_t Version = 0;
  std::string GUID;  // bytes
  uint32_t OpType = 0;
  uint32_t OfflineOperate = 0;
  int32_t Result = 0;
  Int32Int32Map HallOperatedProps;
  Int32Int32Map PropsToOperate;
  std::string ToClientData;  // bytes
  std::string ToHallData;    // bytes
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ToHall);
  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  uint32_t GetVersion() const { return Version; }
  const std::string& GetGUID() const { return GUID; }
  uint32_t GetOpType() const { return OpType; }
  uint32_t GetOfflineOperate() const { return OfflineOperate; }
  int32_t GetResult() const { return Result; }
  const Int32Int32Map& GetHallOperatedProps() const { return HallOperatedProps; }
  const Int32Int32Map& GetPropsToOperate() const { return PropsToOperate; }
  const std::string& GetToClientData() const { return ToClientData; }
  const std::string& GetToHallData() const { return ToHallData; }
};

struct ToHallReply {
  int32_t Status = 0;
  std::string Msg;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ToHallReply);
  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }
};

struct ReplyCommon {
  int32_t Status = 0;
  std::string Msg;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ReplyCommon);
  int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }
};

struct ArgSmsCaptcha {
  std::string Phone;
  std::string Code;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgSmsCaptcha);
  const std::string& GetPhone() const { return Phone; }
  const std::string& GetCode() const { return Code; }
};

struct ArgKafka {
  std::string Topic;
  std::string Value;
  uint32_t Timestamp = 0;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgKafka);
  const std::string& GetTopic() const { return Topic; }
  const std::string& GetValue() const { return Value; }
  uint32_t GetTimestamp() const { return Timestamp; }
};

struct ArgPromotionUpdateData {
  uint32_t UserID = 0;
  StringStringMap Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgPromotionUpdateData);
  uint32_t GetUserID() const { return UserID; }
  const StringStringMap& GetData() const { return Data; }
};

struct ArgSLS {
  std::string Table;  // schema field "table"
  StringStringMap Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgSLS);
  const std::string& GetTable() const { return Table; }
  const StringStringMap& GetData() const { return Data; }
};

struct ArgWhereUser {
  uint32_t UserID = 0;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgWhereUser);
  uint32_t GetUserID() const { return UserID; }
};

struct ReplyWhereUser {
  uint32_t UserID = 0;
  uint32_t HallID = 0;
  std::string Session;  // field number 4; 3 is not used
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ReplyWhereUser);
  uint32_t GetUserID() const { return UserID; }
  uint32_t GetHallID() const { return HallID; }
  const std::string& GetSession() const { return Session; }
};

struct ArgCmdMsg {
  uint32_t UserID = 0;
  std::string Cmd;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgCmdMsg);
  uint32_t GetUserID() const { return UserID; }
  const std::string& GetCmd() const { return Cmd; }
};

struct ArgAddUserRelation {
  uint32_t UserID = 0;
  uint32_t FriendID = 0;
  std::string Event;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgAddUserRelation);
  uint32_t GetUserID() const { return UserID; }
  uint32_t GetFriendID() const { return FriendID; }
  const std::string& GetEvent() const { return Event; }
};

struct ArgGetProp {
  uint32_t UserID = 0;
  std::vector<int32_t> DataIDs;  // written packed
  Int32Int64Map Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgGetProp);
  uint32_t GetUserID() const { return UserID; }
  const std::vector<int32_t>& GetDataIDs() const { return DataIDs; }
  const Int32Int64Map& GetData() const { return Data; }
};

struct ReplyGetProp {
  Int32Int64Map Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ReplyGetProp);
  const Int32Int64Map& GetData() const { return Data; }
};

struct ArgOpData {
  uint32_t UserID = 0;
  uint32_t Options = 0;
  std::string OpType;
  std::vector<std::string> Ext;
  Int32Int64Map Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ArgOpData);
  uint32_t GetUserID() const { return UserID; }
  uint32_t GetOptions() const { return Options; }
  const std::string& GetOpType() const { return OpType; }
  const std::vector<std::string>& GetExt() const { return Ext; }
  const Int32Int64Map& GetData() const { return Data; }
};

struct DataValue {
  int64_t Value = 0;
  int64_t Before = 0;
  int64_t After = 0;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(DataValue);
  int64_t GetValue() const { return Value; }
  int64_t GetBefore() const { return Before; }
  int64_t GetAfter() const { return After; }
};

// A map value that may be absent: an absent DataValue is encoded as an entry
// holding the key alone, and such an entry decodes to an absent value.
using Int32DataValueMap = std::unordered_map<int32_t, std::optional<DataValue>>;

struct ReplyOpData {
  Int32DataValueMap Data;
  std::string unknown_fields;

  PROTOCOL_MESSAGE_OPERATIONS(ReplyOpData);
  const Int32DataValueMap& GetData() const { return Data; }
};

#undef PROTOCOL_MESSAGE_OPERATIONS

// ---- Accessors for a message that may be absent: the zero value for null.

namespace internal {
template <class T>
const T& Empty() {
  static const T* const empty = new T();
  return *empty;
}
template <class T>
concept RpcMessage = requires {
  T::kFullName;
}
&&requires(const T& m) { m.Size(); };
}  // namespace internal

template <internal::RpcMessage T>
size_t Size(const T* m) {
  return m == nullptr ? 0 : m->Size();
}

#define PROTOCOL_GET(Type, Member, Ret, Zero) \
  inline Ret Get##Member(const Type* m) { return m == nullptr ? (Zero) : m->Member; }
#define PROTOCOL_GET_REF(Type, Member, Value) \
  inline const Value& Get##Member(const Type* m) { return m == nullptr ? internal::Empty<Value>() : m->Member; }

PROTOCOL_GET(FromHall, UserID, uint32_t, 0)
PROTOCOL_GET(FromHall, HallID, uint32_t, 0)
PROTOCOL_GET(FromHall, Version, uint32_t, 0)
PROTOCOL_GET_REF(FromHall, Session, std::string)
PROTOCOL_GET(FromHall, AppID, uint32_t, 0)
PROTOCOL_GET(FromHall, ChannelID, uint32_t, 0)
PROTOCOL_GET(FromHall, Region, uint32_t, 0)
PROTOCOL_GET(FromHall, OpType, uint32_t, 0)
PROTOCOL_GET_REF(FromHall, GUID, std::string)
PROTOCOL_GET_REF(FromHall, IP, std::string)
PROTOCOL_GET_REF(FromHall, HallOperatedProps, Int32Int32Map)
PROTOCOL_GET_REF(FromHall, FromClientData, std::string)
PROTOCOL_GET_REF(FromHall, FromHallData, std::string)

PROTOCOL_GET(ToHall, UserID, uint32_t, 0)
PROTOCOL_GET(ToHall, HallID, uint32_t, 0)
PROTOCOL_GET(ToHall, Version, uint32_t, 0)
PROTOCOL_GET_REF(ToHall, GUID, std::string)
PROTOCOL_GET(ToHall, OpType, uint32_t, 0)
PROTOCOL_GET(ToHall, OfflineOperate, uint32_t, 0)
PROTOCOL_GET(ToHall, Result, int32_t, 0)
PROTOCOL_GET_REF(ToHall, HallOperatedProps, Int32Int32Map)
PROTOCOL_GET_REF(ToHall, PropsToOperate, Int32Int32Map)
PROTOCOL_GET_REF(ToHall, ToClientData, std::string)
PROTOCOL_GET_REF(ToHall, ToHallData, std::string)

PROTOCOL_GET(ToHallReply, Status, int32_t, 0)
PROTOCOL_GET_REF(ToHallReply, Msg, std::string)
PROTOCOL_GET(ReplyCommon, Status, int32_t, 0)
PROTOCOL_GET_REF(ReplyCommon, Msg, std::string)

PROTOCOL_GET_REF(ArgSmsCaptcha, Phone, std::string)
PROTOCOL_GET_REF(ArgSmsCaptcha, Code, std::string)

PROTOCOL_GET_REF(ArgKafka, Topic, std::string)
PROTOCOL_GET_REF(ArgKafka, Value, std::string)
PROTOCOL_GET(ArgKafka, Timestamp, uint32_t, 0)

PROTOCOL_GET(ArgPromotionUpdateData, UserID, uint32_t, 0)
PROTOCOL_GET_REF(ArgPromotionUpdateData, Data, StringStringMap)

PROTOCOL_GET_REF(ArgSLS, Table, std::string)
PROTOCOL_GET_REF(ArgSLS, Data, StringStringMap)

PROTOCOL_GET(ArgWhereUser, UserID, uint32_t, 0)

PROTOCOL_GET(ReplyWhereUser, UserID, uint32_t, 0)
PROTOCOL_GET(ReplyWhereUser, HallID, uint32_t, 0)
PROTOCOL_GET_REF(ReplyWhereUser, Session, std::string)

PROTOCOL_GET(ArgCmdMsg, UserID, uint32_t, 0)
PROTOCOL_GET_REF(ArgCmdMsg, Cmd, std::string)

PROTOCOL_GET(ArgAddUserRelation, UserID, uint32_t, 0)
PROTOCOL_GET(ArgAddUserRelation, FriendID, uint32_t, 0)
PROTOCOL_GET_REF(ArgAddUserRelation, Event, std::string)

PROTOCOL_GET(ArgGetProp, UserID, uint32_t, 0)
PROTOCOL_GET_REF(ArgGetProp, DataIDs, std::vector<int32_t>)
PROTOCOL_GET_REF(ArgGetProp, Data, Int32Int64Map)

PROTOCOL_GET_REF(ReplyGetProp, Data, Int32Int64Map)

PROTOCOL_GET(ArgOpData, UserID, uint32_t, 0)
PROTOCOL_GET(ArgOpData, Options, uint32_t, 0)
PROTOCOL_GET_REF(ArgOpData, OpType, std::string)
PROTOCOL_GET_REF(ArgOpData, Ext, std::vector<std::string>)
PROTOCOL_GET_REF(ArgOpData, Data, Int32Int64Map)

PROTOCOL_GET_REF(ReplyOpData, Data, Int32DataValueMap)

PROTOCOL_GET(DataValue, Value, int64_t, 0)
PROTOCOL_GET(DataValue, Before, int64_t, 0)
PROTOCOL_GET(DataValue, After, int64_t, 0)

#undef PROTOCOL_GET
#undef PROTOCOL_GET_REF

// A map value of ReplyOpData as a pointer for the accessors above: null when
// the value is absent.
inline const DataValue* ValueOf(const std::optional<DataValue>& v) { return v ? &*v : nullptr; }

}  // namespace protocol
