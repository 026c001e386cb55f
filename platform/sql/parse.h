// Strict number texts as the SQL layer reads and writes them (integers are
// read by base::ParseInt). The parser accepts the whole text or nothing: no
// blanks, no separators, no base prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sql {

// A decimal floating-point number: optional sign, digits with an optional
// point and exponent, or inf/infinity/nan (any case). Out of range fails.
bool ParseFloat(std::string_view s, double* out);

// The text form of a float column value: base::ShortestFloat.
std::string FormatFloat(double v, bool is32 = false);

}  // namespace sql
