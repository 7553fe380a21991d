// Small number conversions of the I/O layer: packed BCD, the numeric locale
// and numbers written as decimal text into a caller's bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravik {

// Low nibble plus 10 times the high nibble; nibbles above 9 are not refused.
std::uint8_t BcdToByte(std::uint8_t bcd);

// v + 6 * (v / 10): the packed BCD byte for 0 to 99.
std::int32_t ByteToBcd(std::int32_t value);

// Sets LC_NUMERIC to "C"; returns what setlocale returns.
const char* SetNumericLocale();

// Each writes the decimal text of `value` into `buffer`, truncated to fit
// `size` bytes with its terminator. A null buffer or a size of 0 does nothing.
void LongToText(char* buffer, std::size_t size, std::int32_t value);
void ULongToText(char* buffer, std::size_t size, std::uint32_t value);
void Int64ToText(char* buffer, std::size_t size, std::int64_t value);
void UInt64ToText(char* buffer, std::size_t size, std::uint64_t value);
// "%g"; a NaN is written as "nan".
void DoubleToText(char* buffer, std::size_t size, double value);

}  // namespace dravik
