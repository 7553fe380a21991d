/*
 * Turns one requested value into register bytes, or into a refusal with a code and a sentence.
 * EncodeValue picks the path: strings and bits go straight to their own encoders, while numbers
 * first pass the limits and then have scale and offset undone. The integer and float encoders
 * check the range, and Split lays the raw bits out in the layout's word and byte order. Where
 * rounding could have changed a whole-number type's value, the bytes are decoded again with
 * DecodeValue and compared with the request, so the two directions must change together. Nothing
 * is kept between calls.
 */
#include "common/value_encoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/number_text.h"

namespace dravik::common {
namespace {

// A whole number's range, held as the extremes of a signed or unsigned
// 64-bit value.
struct IntegerRange {
  // Chooses the bounds a double is tested against before it is converted: 2^63 when set, 2^64 when
  // not.
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
};

IntegerRange RangeOf(RegType type) {
  switch (type) {
    case RegType::kS16:
      return {true, -32768, 32767};
    case RegType::kS32:
      return {true, std::numeric_limits<std::int32_t>::min(),
              static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
    case RegType::kS64:
      return {true, std::numeric_limits<std::int64_t>::min(),
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
    case RegType::kU32:
      return {false, 0, std::numeric_limits<std::uint32_t>::max()};
    case RegType::kU64:
      return {false, 0, std::numeric_limits<std::uint64_t>::max()};
    // EncodeValue sends floats, strings and bits elsewhere, so u16 and hex are what arrive here. A
    // new whole-number type needs its own case, or it is held to 0 to 65535.
    default:  // u16, hex, bits
      return {false, 0, 0xFFFF};
  }
}

std::string NumberText(double value) {
  char buf[40];
  // Gives the shortest digits that parse back to the same double, at most 24 characters, so the
  // buffer has room. No NUL is written, hence the string is built from the end pointer.
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  return {buf, result.ptr};
}

std::string RequestedText(const RequestedValue& value) {
  switch (value.kind) {
    case RequestedValue::Kind::kInteger:
      return std::to_string(value.integer);
    case RequestedValue::Kind::kReal:
      return NumberText(value.real);
    case RequestedValue::Kind::kString:
      return "\"" + value.text + "\"";
    case RequestedValue::Kind::kBool:
      break;
  }
  // Booleans leave the switch to end here; the text is used in refusal messages.
  return value.boolean ? "true" : "false";
}

// A refused result leaves `registers` empty, so callers must look at `refusal` before using the
// bytes.
EncodeResult Refuse(EncodeRefusal refusal, std::string reason) {
  EncodeResult result;
  result.refusal = refusal;
  result.reason = std::move(reason);
  return result;
}

// The inverse of reading `count` registers as one number, most significant
// first, in the layout's word and byte order.
std::vector<std::uint8_t> Split(std::uint64_t raw, std::uint32_t count, const ValueLayout& layout) {
  std::vector<std::uint8_t> bytes(std::size_t{2} * count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Register 0 of the number is its top 16 bits: for raw 0x12345678 and count 2, i = 0 gives
    // 0x1234 and i = 1 gives 0x5678. Bits above 16 * count are dropped, which is what shortens a
    // sign-extended negative number.
    auto word = static_cast<std::uint16_t>(raw >> (16 * (count - 1 - i)));
    if (layout.bytes == ByteOrder::kLittle) {
      word = static_cast<std::uint16_t>((word << 8) | (word >> 8));
    }
    // Little word order mirrors the position, so 0x12345678 becomes 56 78 12 34. Combine in
    // values.cpp uses the same formula and has to stay in step.
    const std::size_t reg = layout.words == WordOrder::kBig ? i : count - 1 - i;
    bytes[2 * reg] = static_cast<std::uint8_t>(word >> 8);
    bytes[(2 * reg) + 1] = static_cast<std::uint8_t>(word & 0xFF);
  }
  return bytes;
}

EncodeResult EncodeString(const ValueLayout& layout, const RequestedValue& value) {
  if (value.kind != RequestedValue::Kind::kString) {
    return Refuse(EncodeRefusal::kWrongType,
                  RequestedText(value) + " is not a string, and the point is one");
  }
  const std::string& text = value.text;
  const std::size_t room = std::size_t{2} * layout.length;
  // A text that fills the room exactly is accepted without a NUL, because reading also stops at
  // the layout's length.
  if (text.size() > room) {
    return Refuse(EncodeRefusal::kOutOfRange,
                  "\"" + text + "\" has " + std::to_string(text.size()) +
                      " characters, the point holds " + std::to_string(room));
  }
  for (const char c : text) {
    // Reading would show such a byte as '?', or end the text at a NUL. Bytes above 0x7F are caught
    // by the first test where char is signed and by the second where it is not.
    if (c < 0x20 || c > 0x7E) {
      return Refuse(EncodeRefusal::kOutOfRange,
                    "the text holds a character that is not printable ASCII");
    }
  }
  if (!text.empty() && text.back() == ' ') {
    // Reading drops trailing blanks, so the value would not read back.
    return Refuse(EncodeRefusal::kOutOfRange, "\"" + text + "\" ends in a blank");
  }
  EncodeResult result;
  result.registers.assign(room, 0);  // NUL-padded: reading stops at the first NUL
  for (std::size_t i = 0; i < text.size(); ++i) {
    result.registers[i] = static_cast<std::uint8_t>(text[i]);
  }
  // Swapping comes after padding so that an odd last character trades places with its NUL: "ABC"
  // in two registers goes from 41 42 43 00 to 42 41 00 43.
  if (layout.bytes == ByteOrder::kLittle) {
    for (std::size_t i = 0; i + 1 < room; i += 2) {
      std::swap(result.registers[i], result.registers[i + 1]);
    }
  }
  return result;
}

// All 16 bits of a register: a whole number or the sixteen digits reading
// shows ("0000000000000101").
EncodeResult EncodeBits(const ValueLayout& layout, const RequestedValue& value) {
  // Tested before the value is looked at, so a single-bit point refuses every kind of value.
  if (layout.bit >= 0) {
    return Refuse(EncodeRefusal::kNotWritable,
                  "bit " + std::to_string(layout.bit) +
                      " of a register cannot be written alone: the write would set the other 15");
  }
  std::uint64_t raw = 0;
  if (value.kind == RequestedValue::Kind::kString) {
    if (value.text.size() != 16 || value.text.find_first_not_of("01") != std::string::npos) {
      return Refuse(EncodeRefusal::kWrongType,
                    RequestedText(value) + " is not sixteen binary digits");
    }
    // The check above leaves exactly sixteen 0s and 1s, so the conversion can neither throw nor
    // exceed 16 bits; "0000000000000101" gives 5.
    raw = std::stoul(value.text, nullptr, 2);
  } else if (value.kind == RequestedValue::Kind::kInteger) {
    if (value.integer < 0 || value.integer > 0xFFFF) {
      return Refuse(EncodeRefusal::kOutOfRange, RequestedText(value) + " is outside 0 to 65535");
    }
    raw = static_cast<std::uint64_t>(value.integer);
  } else {
    return Refuse(EncodeRefusal::kWrongType,
                  RequestedText(value) + " is neither a whole number nor sixteen binary digits");
  }
  EncodeResult result;
  // With one register the word order has no effect, but the byte order does: 5 is 00 05, or 05 00
  // when little.
  result.registers = Split(raw, 1, layout);
  return result;
}

// The raw integer for a whole-number type, or a refusal. `number` is the
// value after undoing scale and offset.
EncodeResult EncodeInteger(const ValueLayout& layout, const RequestedValue& value, double number) {
  const IntegerRange range = RangeOf(layout.type);
  const std::string asked = RequestedText(value);
  const std::uint32_t count = layout.RegisterCount();
  std::uint64_t raw = 0;
  // An unscaled integer stays in 64-bit arithmetic and ignores `number`, since a double cannot
  // hold every integer beyond 2^53; 9007199254740993 would turn into its neighbour.
  if (!layout.Scaled() && value.kind == RequestedValue::Kind::kInteger) {
    const std::int64_t n = value.integer;
    // The sign is tested before the cast, because a negative number cast to unsigned would look
    // huge and fail against `max` even for signed types.
    if (n < range.min || (n > 0 && static_cast<std::uint64_t>(n) > range.max)) {
      return Refuse(EncodeRefusal::kOutOfRange, asked + " is outside " + std::to_string(range.min) +
                                                    " to " + std::to_string(range.max) + " (" +
                                                    TypeName(layout.type) + ")");
    }
    // Two's complement: -2 for an s16 point ends up as FF FE once Split keeps the low 16 bits.
    raw = static_cast<std::uint64_t>(n);
  } else {
    // Takes the nearest whole step as a candidate; whether it stands for the request is settled by
    // decoding it below.
    const double whole = std::nearbyint(number);
    // 2^64 and 2^63 are exact doubles; a whole double below them converts.
    const double top = range.is_signed ? 0x1p63 : 0x1p64;
    const double bottom = range.is_signed ? static_cast<double>(range.min) : 0.0;
    // The order matters: the cast to unsigned is defined only for a finite value below 2^64, so
    // the earlier tests must short-circuit it.
    if (!std::isfinite(number) || whole < bottom || whole >= top ||
        (whole > 0 && static_cast<std::uint64_t>(whole) > range.max)) {
      return Refuse(EncodeRefusal::kOutOfRange,
                    asked + " is outside what " + TypeName(layout.type) +
                        (layout.Scaled() ? " holds with the point's scale and offset" : " holds"));
    }
    // Converting a negative double straight to unsigned is undefined, so it goes through the
    // signed type first.
    raw = whole < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(whole))
                    : static_cast<std::uint64_t>(whole);
    EncodeResult candidate;
    candidate.registers = Split(raw, count, layout);
    Decoded back;
    std::string error;
    // Whole exactly when some raw value reads back as the value asked for,
    // as reading gives it (a scaled reading rounded to 15 significant
    // digits).
    const double asked_number = value.kind == RequestedValue::Kind::kInteger
                                    ? static_cast<double>(value.integer)
                                    : value.real;
    // With scale 0.1, -10.1 gives raw -101, which reads back as -10.1 and passes. 10.15 lands on a
    // neighbouring step, reads back as 10.1 or 10.2 and is refused. Unscaled, 1.5 becomes 2 and
    // fails.
    const bool same = DecodeValue(candidate.registers, layout, &back, &error) &&
                      (layout.Scaled() ? back.real == RoundScaled(asked_number)
                                       : static_cast<double>(back.real) == asked_number);
    if (!same) {
      return Refuse(EncodeRefusal::kNotWhole, layout.Scaled()
                                                  ? asked + " is not a whole number of steps of " +
                                                        NumberText(layout.scale) + " from " +
                                                        NumberText(layout.offset)
                                                  : asked + " is not a whole number");
    }
    return candidate;
  }
  EncodeResult result;
  result.registers = Split(raw, count, layout);
  return result;
}

EncodeResult EncodeFloat(const ValueLayout& layout, const RequestedValue& value, double number) {
  // Has to come first: NaN compares false with everything and would slip past the f32 bound below.
  if (!std::isfinite(number)) {
    return Refuse(EncodeRefusal::kOutOfRange, RequestedText(value) + " is not a finite number");
  }
  EncodeResult result;
  if (layout.type == RegType::kF32) {
    if (std::fabs(number) > std::numeric_limits<float>::max()) {
      return Refuse(EncodeRefusal::kOutOfRange, RequestedText(value) + " is beyond f32");
    }
    // The magnitude test above keeps this cast within float's range. 1.5 has the bits 0x3FC00000,
    // so it is sent as 3F C0 00 00 in big/big order.
    result.registers = Split(std::bit_cast<std::uint32_t>(static_cast<float>(number)), 2, layout);
  } else {
    result.registers = Split(std::bit_cast<std::uint64_t>(number), 4, layout);
  }
  return result;
}

}  // namespace

// Each factory sets `kind` together with the field it selects and leaves the others at their
// defaults; the encoders read the field that `kind` names.
RequestedValue RequestedValue::Integer(std::int64_t value) {
  RequestedValue v;
  v.kind = Kind::kInteger;
  v.integer = value;
  return v;
}

RequestedValue RequestedValue::Real(double value) {
  RequestedValue v;
  v.kind = Kind::kReal;
  v.real = value;
  return v;
}

RequestedValue RequestedValue::String(std::string value) {
  RequestedValue v;
  v.kind = Kind::kString;
  v.text = std::move(value);
  return v;
}

RequestedValue RequestedValue::Bool(bool value) {
  RequestedValue v;
  v.kind = Kind::kBool;
  v.boolean = value;
  return v;
}

const char* EncodeRefusalName(EncodeRefusal refusal) {
  switch (refusal) {
    case EncodeRefusal::kWrongType:
      return "wrong type";
    case EncodeRefusal::kNotWhole:
      return "not whole";
    case EncodeRefusal::kOutOfRange:
      return "out of range";
    case EncodeRefusal::kOutOfLimits:
      return "outside limits";
    case EncodeRefusal::kNotWritable:
      return "not writable";
  }
  // Reached only by a number that is no enumerator. The switch has no default, so compilers can
  // warn when a new refusal lacks a name.
  return "refused";
}

EncodeResult EncodeValue(const ValueLayout& layout, const RequestedValue& value,
                         const WriteLimits& limits) {
  // Strings and bits return before limits, scale and offset come into play; DecodeValue does not
  // scale them either.
  if (layout.type == RegType::kString) {
    return EncodeString(layout, value);
  }
  if (layout.type == RegType::kBits) {
    return EncodeBits(layout, value);
  }
  if (value.kind != RequestedValue::Kind::kInteger && value.kind != RequestedValue::Kind::kReal) {
    return Refuse(
        EncodeRefusal::kWrongType,
        RequestedText(value) + " is not a number, and the point is " + TypeName(layout.type));
  }
  const double asked = value.kind == RequestedValue::Kind::kInteger
                           ? static_cast<double>(value.integer)
                           : value.real;
  // The bounds are inclusive and compared in the decoded unit, before scaling is undone: with 0 to
  // 50, 50 passes and 50.1 does not. An unset bound does not restrict. NaN passes both comparisons
  // and is refused later as not finite.
  if ((limits.min && asked < *limits.min) || (limits.max && asked > *limits.max)) {
    return Refuse(EncodeRefusal::kOutOfLimits,
                  RequestedText(value) + " is outside the point's " +
                      (limits.min ? NumberText(*limits.min) : std::string("-inf")) + " to " +
                      (limits.max ? NumberText(*limits.max) : std::string("inf")));
  }
  // Undo value = raw * scale + offset.
  const double number = layout.Scaled() ? (asked - layout.offset) / layout.scale : asked;
  if (layout.type == RegType::kF32 || layout.type == RegType::kF64) {
    return EncodeFloat(layout, value, number);
  }
  return EncodeInteger(layout, value, number);
}

}  // namespace dravik::common
