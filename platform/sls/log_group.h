// Hand-written protobuf encoding of the log service's LogGroup (proto2):
//   Log      { uint32 Time = 1; repeated Content Contents = 2; }
//   Content  { string Key = 1; string Value = 2; }
//   LogGroup { repeated Log Logs = 1; string Topic = 3; string Source = 4; }
// Required fields are always written, also when zero or empty, so a strict
// proto2 parser accepts every message. Fields go in field-number order, so the
// bytes are deterministic. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sls {

// One key/value pair of a log entry; views into the caller's texts.
struct LogContent {
  std::string_view key;
  std::string_view value;
};

// Appends `v` as a protobuf varint.
void AppendVarint(std::string& out, uint64_t v);
// Bytes a varint of `v` takes.
size_t VarintSize(uint64_t v);

// Bytes AppendLogField adds for one entry.
size_t LogFieldSize(uint32_t time, std::span<const LogContent> contents);
// Appends one entry as LogGroup field 1 (tag, length, Log message).
void AppendLogField(std::string& out, uint32_t time, std::span<const LogContent> contents);

// Bytes AppendGroupTail adds.
size_t GroupTailSize(std::string_view topic, std::string_view source);
// Appends the LogGroup's Topic and Source fields. A LogGroup is the
// concatenation of its Log fields and this tail.
void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source);

}  // namespace sls
