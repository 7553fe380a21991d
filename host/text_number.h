// Number conversions of settings texts with the results of the C library's
// strtoul and strtol on a 32-bit long, so that both builds of the module
// read every text alike (a 64-bit strtoul would turn "4294967297" into 1).
#pragma once

#include <cstdint>

namespace dravik {

// strtoul(text, nullptr, base) with a 32-bit unsigned long: saturates at
// 4294967295, negates a leading '-', a text without digits gives 0.
std::uint32_t StrToU32(const char* text, int base);

// strtol(text, nullptr, base) with a 32-bit long: saturates at the int32
// bounds, a text without digits gives 0.
std::int32_t StrToI32(const char* text, int base);

}  // namespace dravik
