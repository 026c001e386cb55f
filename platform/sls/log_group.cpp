/*
 * Encodes log entries and the closing fields of a group, with a size function beside each writer.
 * Protobuf puts a message's length before its bytes, so AppendLogField asks LogSize and
 * ContentSize for lengths before it writes; a change to a writer must be mirrored in its size
 * function. Nothing is kept between calls, and output is appended to the caller's string.
 */
#include "platform/sls/log_group.h"

namespace sls {
namespace {

// A tag is the field number shifted left by three, plus the wire type: Topic gives 3 * 8 + 2 =
// 0x1A. These tags fit one byte, which the size functions count as 1.
constexpr char kGroupLogs = 0x0A;     // LogGroup.Logs, field 1, length-delimited
constexpr char kGroupTopic = 0x1A;    // LogGroup.Topic, field 3
constexpr char kGroupSource = 0x22;   // LogGroup.Source, field 4
constexpr char kLogTime = 0x08;       // Log.Time, field 1, varint
constexpr char kLogContents = 0x12;   // Log.Contents, field 2
constexpr char kContentKey = 0x0A;    // Content.Key, field 1
constexpr char kContentValue = 0x12;  // Content.Value, field 2

size_t StringFieldSize(std::string_view s) { return 1 + VarintSize(s.size()) + s.size(); }

void AppendStringField(std::string& out, char tag, std::string_view s) {
  out.push_back(tag);
  AppendVarint(out, s.size());
  out.append(s);
}

size_t ContentSize(const LogContent& c) { return StringFieldSize(c.key) + StringFieldSize(c.value); }

size_t LogSize(uint32_t time, std::span<const LogContent> contents) {
  size_t n = 1 + VarintSize(time);
  for (const LogContent& c : contents) {
    size_t m = ContentSize(c);
    n += 1 + VarintSize(m) + m;
  }
  return n;
}

}  // namespace

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits per byte, lowest first, the high bit marking that more follow: 300 becomes AC 02.
// Zero still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t LogFieldSize(uint32_t time, std::span<const LogContent> contents) {
  size_t n = LogSize(time, contents);
  return 1 + VarintSize(n) + n;
}

void AppendLogField(std::string& out, uint32_t time, std::span<const LogContent> contents) {
  out.push_back(kGroupLogs);
  AppendVarint(out, LogSize(time, contents));
  out.push_back(kLogTime);
  AppendVarint(out, time);
  for (const LogContent& c : contents) {
    out.push_back(kLogContents);
    AppendVarint(out, ContentSize(c));
    AppendStringField(out, kContentKey, c.key);
    AppendStringField(out, kContentValue, c.value);
  }
}

size_t GroupTailSize(std::string_view topic, std::string_view source) {
  return StringFieldSize(topic) + StringFieldSize(source);
}

void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source) {
  AppendStringField(out, kGroupTopic, topic);
  AppendStringField(out, kGroupSource, source);
}

}  // namespace sls
