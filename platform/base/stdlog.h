// The platform's standard logger: one line per message on standard error,
// each preceded by the local date and time as "YYYY/MM/DD HH:MM:SS ". A line
// feed is added when the message lacks one. Thread-safe; every line is one
// write(2).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace base::stdlog {

// Writes the message as one line with the time prefix.
void Output(std::string_view message);
// The time prefix for now, "2021/01/05 14:15:35 ".
std::string Prefix();

template <class... Args>
void Printf(std::string_view fmt, const Args&... args) {
  Output(Sprintf(fmt, args...));
}
// Println: operands separated by blanks.
template <class... Args>
void Println(const Args&... args) {
  Output(Sprintln(args...));
}
template <class... Args>
void Print(const Args&... args) {
  Output(Sprint(args...));
}

}  // namespace base::stdlog
