/*
 * Formats diagnostic events as key=value lines and writes them to standard output. Diag drops low
 * levels, DiagLine builds the whole line from the clock, level, message and fields, and
 * AppendValue quotes values that would break the splitting into pairs. No state is shared between
 * calls.
 */
#include "platform/sls/internal/diag.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/base/format.h"

namespace sls::internal {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

void AppendValue(std::string& out, std::string_view v) {
  // An empty value is written as "" so that the pair stays visible.
  bool quote = v.empty();
  for (char c : v) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative where
    // char is signed.
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) quote = true;
  }
  if (!quote) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string DiagLine(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Taken from the same `now` as the seconds, so the two parts of the stamp agree.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line = "time=";
  line.append(stamp);
  line.append(" level=").append(LevelName(level));
  line.append(" msg=");
  AppendValue(line, msg);
  for (const auto& [k, v] : fields) {
    line.push_back(' ');
    line.append(k).push_back('=');
    AppendValue(line, v);
  }
  line.push_back('\n');
  return line;
}

void Diag(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level < Level::kInfo) return;
  // The newline is already in the line, so it goes out in one call.
  base::WriteStdout(DiagLine(level, msg, fields));
}

}  // namespace sls::internal
