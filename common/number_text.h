// The one way a number becomes text in the host side's outputs: the
// shortest text that reads back as the same double (std::to_chars), so that
// -10.1 prints as "-10.1" in the metrics, the JSON API, the JSON lines and
// CSV alike, and whole numbers as such ("4000000000", not "4e+09") as far as
// a double holds them exactly. NaN and the infinities are the caller's:
// JSON has no word for them and Prometheus spells them its own way.
#pragma once

#include <string>

namespace dravik::common {

std::string ShortestText(double value);

// A scaled reading (raw * scale + offset) as the decimal number it stands
// for: the double nearest to the result rounded to 15 significant digits, so
// that -101 * 0.1 is -10.1 and not -10.100000000000001.
double RoundScaled(double value);

// A 32-bit float as the decimal it prints as: the double nearest to its
// shortest float text (0.1f is 0.1, not 0.10000000149011612).
double FloatAsDecimal(float value);

}  // namespace dravik::common
