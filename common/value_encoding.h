// A value to be written, turned into the registers that read back as it: the
// exact inverse of DecodeValue for one point's layout (type, word and byte
// order, scale and offset). A value that no registers would read back as is
// refused with a named reason, never clamped or rounded: a setpoint that
// reaches a device is the one that was asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/values.h"

namespace dravik::common {

// A value as a write brings it: a JSON number (whole or not), a string or a
// boolean.
struct RequestedValue {
  enum class Kind { kInteger, kReal, kString, kBool } kind = Kind::kInteger;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
  bool boolean = false;

  static RequestedValue Integer(std::int64_t value);
  static RequestedValue Real(double value);
  static RequestedValue String(std::string value);
  static RequestedValue Bool(bool value);
};

// The point's own bounds on what may be written, in the decoded unit.
struct WriteLimits {
  std::optional<double> min;
  std::optional<double> max;
};

// Why a value cannot be written.
enum class EncodeRefusal {
  kWrongType,    // a string for a number, a number for a string, a boolean
  kNotWhole,     // no whole raw value reads back as it
  kOutOfRange,   // beyond what the type holds, or a string too long or unprintable
  kOutOfLimits,  // outside the point's min..max
  kNotWritable,  // a layout no write can set alone (one bit of a register)
};

// "wrong type", "not whole", "out of range", "outside limits", "not writable".
const char* EncodeRefusalName(EncodeRefusal refusal);

struct EncodeResult {
  std::optional<EncodeRefusal> refusal;  // empty: `registers` holds the value
  std::string reason;                    // the refusal in words, naming the value and the bound
  std::vector<std::uint8_t> registers;   // 2 bytes per register, as on the wire
};

EncodeResult EncodeValue(const ValueLayout& layout, const RequestedValue& value,
                         const WriteLimits& limits = {});

}  // namespace dravik::common
