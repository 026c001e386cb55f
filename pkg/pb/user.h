// The user message `User` of the schema "user.proto" (package `pb`): the
// description of a player passed between the club back end's services.
// Unlike the hall RPC messages it has no codec of its own: encoding,
// decoding, size, merge and discarding unknown fields are done by the
// Protocol Buffers runtime's generic codec, over the descriptor registered by
// Init(). Unknown fields met while decoding are kept in `unknown_fields` and
// written out again after the known ones.
// A User is a plain value: copyable, comparable, not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pb {

// Registers the type "pb.User" and then the file "user.proto" with the
// process-wide registry (lib/tarnel/protocol/registry.h). Runs once; later
// calls do nothing. The main program calls it at start-up; every operation
// below that needs the runtime calls it too.
void Init();

// Text of the gzip-compressed descriptor of "user.proto".
std::string_view FileDescriptorUser();

struct User {
  uint32_t ID = 0;
  int32_t AppID = 0;
  std::string Region;
  int32_t ChannelID = 0;
  int32_t HallID = 0;
  std::string Token;
  std::string Version;
  std::string unknown_fields;

  static constexpr std::string_view kFullName = "pb.User";

  // Every field to zero, unknown fields dropped.
  void Reset() { *this = User(); }
  // The runtime's compact text form.
  std::string String() const;
  // The gzip-compressed descriptor of "user.proto" and the path {0}.
  static std::pair<std::string_view, std::vector<int>> Descriptor();

  // Runtime hooks. AppendMarshal appends the encoding to *b (with
  // `deterministic` passed to the runtime); Unmarshal merges data into the
  // message and, on malformed input, fails and leaves the message unchanged.
  base::Error AppendMarshal(std::string* b, bool deterministic) const;
  base::Result<std::string> Marshal() const;
  base::Error Unmarshal(std::string_view data);
  size_t Size() const;
  void Merge(const User& src);
  void DiscardUnknown();

  uint32_t GetID() const { return ID; }
  int32_t GetAppID() const { return AppID; }
  const std::string& GetRegion() const { return Region; }
  int32_t GetChannelID() const { return ChannelID; }
  int32_t GetHallID() const { return HallID; }
  const std::string& GetToken() const { return Token; }
  const std::string& GetVersion() const { return Version; }

  bool operator==(const User&) const = default;
};

// Accessors for a User that may be absent: 0 or the empty text for null.
uint32_t GetID(const User* m);
int32_t GetAppID(const User* m);
const std::string& GetRegion(const User* m);
int32_t GetChannelID(const User* m);
int32_t GetHallID(const User* m);
const std::string& GetToken(const User* m);
const std::string& GetVersion(const User* m);

}  // namespace pb
