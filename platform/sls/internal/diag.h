// The producer client's own diagnostic lines: one key=value line per event
// on standard output, "time=... level=... msg=... key=value ...", info level
// and above. Values holding blanks, quotes or '=' are quoted. Callers never
// pass credentials. Thread-safe; each line is one write(2).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace sls::internal {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

using Field = std::pair<std::string_view, std::string_view>;

// The line Diag writes, without writing it.
std::string DiagLine(Level level, std::string_view msg, std::initializer_list<Field> fields);
// Writes the line when `level` is info or above.
void Diag(Level level, std::string_view msg, std::initializer_list<Field> fields);

}  // namespace sls::internal
