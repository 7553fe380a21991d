#include "common/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace dravik::common {

std::string ShortestText(double value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < kExact) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), result.ptr};
}

double RoundScaled(double value) {
  if (!std::isfinite(value)) {
    return value;
  }
  std::array<char, 40> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::general, 15);
  double rounded = value;
  std::from_chars(buffer.data(), written.ptr, rounded);
  return rounded;
}

double FloatAsDecimal(float value) {
  if (!std::isfinite(value)) {
    return value;
  }
  std::array<char, 32> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  double decimal = value;
  std::from_chars(buffer.data(), written.ptr, decimal);
  return decimal;
}

}  // namespace dravik::common
