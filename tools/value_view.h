// How the command line shows decoded values, one rule for the text, CSV
// and JSON outputs alike: a NaN reads "nan" whatever its sign bit, an
// infinity "inf" or "-inf" (JSON gives such a value as null, with "raw" and
// "text" beside it). With the signed view, the text output shows a 16-bit
// value of 32768 or more with its two's-complement reading beside it,
// "59769 (-5767)", as mbpoll shows it; CSV and JSON keep the value alone,
// so that a column or a member holds one number.
#pragma once

#include <string>
#include <vector>

#include "tools/value_format.h"

namespace dravik::cli {

// Whether `value` is a real number that JSON cannot carry (NaN, infinity).
bool NotFinite(const Value& value);

// Rewrites the texts of non-finite values by the rule above.
void ViewValues(std::vector<Value>* values);

// " (-5767)" for a u16 value of 32768 or more, else "".
std::string SignedView(const Value& value);

}  // namespace dravik::cli
