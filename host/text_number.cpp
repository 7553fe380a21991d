#include "host/text_number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace dravik {
namespace {

struct Magnitude {
  bool negative = false;
  bool overflow = false;
  unsigned long long value = 0;
};

// Splits off the white space and the one sign that strtoul accepts, then reads
// the digits with the 64-bit conversion, which cannot be misled by a second
// sign since the text must go on with a digit.
Magnitude ReadMagnitude(const char* text, int base) {
  Magnitude result;
  if (text == nullptr) {
    return result;
  }
  while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
    ++text;
  }
  if (*text == '+' || *text == '-') {
    result.negative = *text == '-';
    ++text;
  }
  if (std::isdigit(static_cast<unsigned char>(*text)) == 0) {
    return Magnitude{};
  }
  errno = 0;
  result.value = std::strtoull(text, nullptr, base);
  result.overflow = errno == ERANGE;
  return result;
}

}  // namespace

std::uint32_t StrToU32(const char* text, int base) {
  const Magnitude m = ReadMagnitude(text, base);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (m.overflow || m.value > kMax) {
    return kMax;
  }
  const auto value = static_cast<std::uint32_t>(m.value);
  return m.negative ? static_cast<std::uint32_t>(0U - value) : value;
}

std::int32_t StrToI32(const char* text, int base) {
  const Magnitude m = ReadMagnitude(text, base);
  constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
  constexpr long long kMin = std::numeric_limits<std::int32_t>::min();
  if (m.negative) {
    if (m.overflow || m.value > static_cast<unsigned long long>(-kMin)) {
      return static_cast<std::int32_t>(kMin);
    }
    return static_cast<std::int32_t>(-static_cast<long long>(m.value));
  }
  if (m.overflow || m.value > static_cast<unsigned long long>(kMax)) {
    return static_cast<std::int32_t>(kMax);
  }
  return static_cast<std::int32_t>(m.value);
}

}  // namespace dravik
