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

// The shortest decimal form that reads back to the same number (as a
// float32 when is32), in exponent form ("1e+06", "1.5e-05") when its
// decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, bool is32 = false);

}  // namespace sql
