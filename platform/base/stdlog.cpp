/*
 * Builds the whole line in one string before a single WriteAll call on descriptor 2.
 */
#include "platform/base/stdlog.h"

#include <ctime>

namespace base::stdlog {

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local tm, so concurrent calls share no static buffer.
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Output(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  fmt_detail::WriteAll(2, line);
}

}  // namespace base::stdlog
