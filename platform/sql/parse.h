// Strict number texts as the SQL layer reads and writes them. The parsers
// accept the whole text or nothing: no blanks, no separators, no base prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sql {

// Optional '+' or '-', then one or more ASCII digits, within int64 range.
bool ParseInt(std::string_view s, int64_t* out);
// One or more ASCII digits (no sign), within uint64 range.
bool ParseUint(std::string_view s, uint64_t* out);
// A decimal floating-point number: optional sign, digits with an optional
// point and exponent, or inf/infinity/nan (any case). Out of range fails.
bool ParseFloat(std::string_view s, double* out);

// The text form of a float column value: base::ShortestFloat.
std::string FormatFloat(double v, bool is32 = false);

}  // namespace sql
