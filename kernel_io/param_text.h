// Settings texts to numbers: a fallback for a null or empty text, otherwise
// the C library's conversion in base 0 (0x hexadecimal, leading 0 octal),
// without an end pointer, so trailing characters are ignored and a text
// without digits reads as 0. The integer forms read as a 32-bit long would
// on every build.
#pragma once

#include <cstdint>

namespace dravik {

std::int32_t ParamToLong(const char* text, std::int32_t fallback);
std::uint32_t ParamToULong(const char* text, std::uint32_t fallback);
// Decimal conversion (strtod), in the process's numeric locale.
double ParamToDouble(const char* text, double fallback);

}  // namespace dravik
