// Writing a value: the registers for every type in each word and byte order,
// with scale and offset, read back by the shared decoding as the value asked
// for; and every value that cannot be written exactly, refused by name.
#include "common/value_encoding.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fake_host.h"

namespace dravik::common {
namespace {

using dravik::testing::Bytes;
using R = RequestedValue;

// Checks that EncodeValue turns a requested value into registers, or refuses it with a kind, a
// reason and no registers. Layout builds the description of type, orders, scale and offset that
// both directions take. Accepted values are compared byte for byte and then handed to DecodeValue
// with the same layout, so a mistake made alike in both directions still shows in the bytes.
// Refused values run through a table that adds write limits and names the refusal expected.
ValueLayout Layout(RegType type, WordOrder words = WordOrder::kBig,
                   ByteOrder bytes = ByteOrder::kBig, double scale = 1.0, double offset = 0.0) {
  ValueLayout layout;
  layout.type = type;
  layout.words = words;
  layout.bytes = bytes;
  layout.scale = scale;
  layout.offset = offset;
  return layout;
}

// Upper case is the word order and lower case the byte order, which keeps a table row on one line:
// (L, b) puts the low word first and the high byte first inside each word.
constexpr auto B = WordOrder::kBig;
constexpr auto L = WordOrder::kLittle;
constexpr auto b = ByteOrder::kBig;
constexpr auto l = ByteOrder::kLittle;

TEST(ValueEncoding, EveryTypeAndOrderGivesTheRegistersThatReadBackAsTheValue) {
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    ValueLayout layout;
    // The kind of number need not match the type: Integer(2) goes into an f32 and Real(65535.0)
    // into a u16, as long as the value fits exactly. 18446744073709549568 is 2^64 - 2048, the
    // largest double below 2^64.
    RequestedValue value;
    const char* registers;
    // The decoder's text, which can differ in form from the request: bits asked for as the integer
    // 5 read back as sixteen binary digits.
    const char* read_back;
  } cases[] = {
      {Layout(RegType::kU16), R::Integer(4660), "12 34", "4660"},
      {Layout(RegType::kU16, B, l), R::Integer(4660), "34 12", "4660"},
      {Layout(RegType::kU16), R::Real(65535.0), "FF FF", "65535"},
      {Layout(RegType::kHex), R::Integer(0xABCD), "AB CD", "43981"},
      {Layout(RegType::kS16), R::Integer(-2), "FF FE", "-2"},
      {Layout(RegType::kS16, L, l), R::Integer(-2), "FE FF", "-2"},
      {Layout(RegType::kU32), R::Integer(305419896), "12 34 56 78", "305419896"},        // ABCD
      {Layout(RegType::kU32, L, b), R::Integer(305419896), "56 78 12 34", "305419896"},  // CDAB
      {Layout(RegType::kU32, B, l), R::Integer(305419896), "34 12 78 56", "305419896"},  // BADC
      {Layout(RegType::kU32, L, l), R::Integer(305419896), "78 56 34 12", "305419896"},  // DCBA
      {Layout(RegType::kS32), R::Integer(-2), "FF FF FF FE", "-2"},
      {Layout(RegType::kS64, L, l), R::Integer(-2), "FE FF FF FF FF FF FF FF", "-2"},
      {Layout(RegType::kU64, L, b), R::Integer(4294967296), "00 00 00 00 00 01 00 00",
       "4294967296"},
      {Layout(RegType::kU64), R::Real(18446744073709549568.0), "FF FF FF FF FF FF F8 00",
       "18446744073709549568"},
      {Layout(RegType::kF32), R::Real(3.1415927), "40 49 0F DB", "3.1415927"},
      {Layout(RegType::kF32, L, b), R::Real(3.1415927), "0F DB 40 49", "3.1415927"},
      {Layout(RegType::kF32), R::Integer(2), "40 00 00 00", "2"},
      {Layout(RegType::kF64, B, l), R::Real(3.141592653589793), "09 40 FB 21 44 54 18 2D",
       "3.141592653589793"},
      // Scale and offset: value = raw * scale + offset, undone exactly.
      {Layout(RegType::kU16, B, b, 0.1), R::Real(12.3), "00 7B", "12.3"},
      {Layout(RegType::kS16, B, b, 0.1, -40.0), R::Real(-10.1), "01 2B", "-10.1"},
      {Layout(RegType::kU32, L, b, 0.01), R::Real(1234.56), "E2 40 00 01", "1234.56"},
      {Layout(RegType::kU16, B, b, 2.0, 1.0), R::Integer(7), "00 03", "7"},
      {Layout(RegType::kF32, B, b, 10.0), R::Real(25.0), "40 20 00 00", "25"},
      {Layout(RegType::kBits), R::Integer(5), "00 05", "0000000000000101"},
      {Layout(RegType::kBits), R::String("1000000000000001"), "80 01", "1000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registers);
    const EncodeResult result = EncodeValue(c.layout, c.value);
    // ASSERT ends the test at a refused row, since there would be no registers to decode.
    ASSERT_FALSE(result.refusal) << result.reason;
    EXPECT_EQ(result.registers, Bytes(c.registers));
    Decoded back;
    std::string error;
    ASSERT_TRUE(DecodeValue(result.registers, c.layout, &back, &error)) << error;
    EXPECT_EQ(back.text, c.read_back);
  }
}

TEST(ValueEncoding, StringsArePaddedWithNulAndSwappedByTheByteOrder) {
  ValueLayout layout = Layout(RegType::kString);
  // Length counts registers, not characters: 3 registers are 6 bytes, so SN-4 leaves two bytes for
  // the padding 00 00.
  layout.length = 3;
  EncodeResult result = EncodeValue(layout, R::String("SN-4"));
  ASSERT_FALSE(result.refusal) << result.reason;
  EXPECT_EQ(result.registers, Bytes("53 4E 2D 34 00 00"));
  layout.bytes = ByteOrder::kLittle;
  result = EncodeValue(layout, R::String("SN-42"));
  ASSERT_FALSE(result.refusal) << result.reason;
  // Swapping works inside each register, padding included: the last one holds 32 00 before the
  // swap and 00 32 after it.
  EXPECT_EQ(result.registers, Bytes("4E 53 34 2D 00 32"));
  Decoded back;
  std::string error;
  ASSERT_TRUE(DecodeValue(result.registers, layout, &back, &error)) << error;
  // The decoder has to swap the bytes back before it looks for the end; otherwise the NUL in front
  // of the 2 would cut the text to SN-4.
  EXPECT_EQ(back.text, "SN-42");
}

TEST(ValueEncoding, ValuesThatCannotBeWrittenExactlyAreRefusedByName) {
  ValueLayout text = Layout(RegType::kString);
  // Two registers hold four bytes, so ABCDE is one character too long.
  text.length = 2;
  ValueLayout one_bit = Layout(RegType::kBits);
  // One bit gives no value for the other fifteen of its register, and the row expects kNotWritable
  // even for a plain 1.
  one_bit.bit = 3;
  // Without limits, the refusal has to come from the type, the step or the kind of value.
  const WriteLimits none;
  // Limits apply to the value as asked for, not to what the type can hold: an f32 could store
  // 100.5, yet it is refused.
  const WriteLimits zero_to_100{0.0, 100.0};
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* name;
    ValueLayout layout;
    RequestedValue value;
    // Limits are checked before the type's range: -1 for a u16 breaks both, and with 0 to 100
    // given the answer must be kOutOfLimits. Swapping the two checks would change it to
    // kOutOfRange.
    WriteLimits limits;
    // Range and step are told apart on the raw number. At scale 0.1, 12.34 is raw 123.4 and so
    // kNotWhole, while 6553.6 is raw 65536, whole but one above a u16, and so kOutOfRange. With
    // scale 2 and offset 1, 8 is raw 3.5.
    EncodeRefusal refusal;
  } cases[] = {
      {"u16 below zero", Layout(RegType::kU16), R::Integer(-1), none, EncodeRefusal::kOutOfRange},
      {"u16 above 65535", Layout(RegType::kU16), R::Integer(65536), none,
       EncodeRefusal::kOutOfRange},
      {"s16 above 32767", Layout(RegType::kS16), R::Integer(32768), none,
       EncodeRefusal::kOutOfRange},
      {"s32 below its minimum", Layout(RegType::kS32), R::Integer(-2147483649), none,
       EncodeRefusal::kOutOfRange},
      {"u32 above its maximum", Layout(RegType::kU32), R::Real(4294967296.0), none,
       EncodeRefusal::kOutOfRange},
      {"u64 at 2^64", Layout(RegType::kU64), R::Real(18446744073709551616.0), none,
       EncodeRefusal::kOutOfRange},
      {"f32 beyond its range", Layout(RegType::kF32), R::Real(1e39), none,
       EncodeRefusal::kOutOfRange},
      {"scaled beyond u16", Layout(RegType::kU16, B, b, 0.1), R::Real(6553.6), none,
       EncodeRefusal::kOutOfRange},
      {"u16 not whole", Layout(RegType::kU16), R::Real(12.5), none, EncodeRefusal::kNotWhole},
      {"not a step of the scale", Layout(RegType::kU16, B, b, 0.1), R::Real(12.34), none,
       EncodeRefusal::kNotWhole},
      {"not a step from the offset", Layout(RegType::kU16, B, b, 2.0, 1.0), R::Integer(8), none,
       EncodeRefusal::kNotWhole},
      {"below min", Layout(RegType::kU16), R::Integer(-0), {5.0, {}}, EncodeRefusal::kOutOfLimits},
      {"above max", Layout(RegType::kF32), R::Real(100.5), zero_to_100,
       EncodeRefusal::kOutOfLimits},
      {"limits before the type", Layout(RegType::kU16), R::Integer(-1), zero_to_100,
       EncodeRefusal::kOutOfLimits},
      {"a string for a number", Layout(RegType::kU16), R::String("12"), none,
       EncodeRefusal::kWrongType},
      {"a boolean for a number", Layout(RegType::kS16), R::Bool(true), none,
       EncodeRefusal::kWrongType},
      {"a number for a string", text, R::Integer(12), none, EncodeRefusal::kWrongType},
      {"a string too long", text, R::String("ABCDE"), none, EncodeRefusal::kOutOfRange},
      {"a string not printable", text, R::String("A\tB"), none, EncodeRefusal::kOutOfRange},
      {"a string ending in a blank", text, R::String("AB "), none, EncodeRefusal::kOutOfRange},
      {"bits not binary digits", Layout(RegType::kBits), R::String("0101"), none,
       EncodeRefusal::kWrongType},
      {"bits above 16", Layout(RegType::kBits), R::Integer(65536), none,
       EncodeRefusal::kOutOfRange},
      {"one bit alone", one_bit, R::Integer(1), none, EncodeRefusal::kNotWritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodeResult result = EncodeValue(c.layout, c.value, c.limits);
    // Has to be an ASSERT, because the next check dereferences the optional.
    ASSERT_TRUE(result.refusal.has_value());
    EXPECT_EQ(*result.refusal, c.refusal) << result.reason;
    EXPECT_FALSE(result.reason.empty());
    // A refusal comes with no registers at all, so nothing partly encoded is left in the result.
    EXPECT_TRUE(result.registers.empty());
  }
}

TEST(ValueEncoding, TheEdgesOfEachIntegerTypeAreWritable) {
  const struct {
    RegType type;
    std::int64_t low;
    // The std::int64_t of this table cannot hold the upper half of u64, so that row stops at
    // INT64_MAX; the first table covers a value close to 2^64 as a real.
    std::int64_t high;
  } cases[] = {
      {RegType::kU16, 0, 65535},
      {RegType::kS16, -32768, 32767},
      {RegType::kU32, 0, 4294967295},
      {RegType::kS32, -2147483648, 2147483647},
      {RegType::kS64, INT64_MIN, INT64_MAX},
      {RegType::kU64, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    for (const std::int64_t n : {c.low, c.high}) {
      SCOPED_TRACE(std::string(TypeName(c.type)) + " " + std::to_string(n));
      const EncodeResult result = EncodeValue(Layout(c.type), R::Integer(n));
      ASSERT_FALSE(result.refusal) << result.reason;
      Decoded back;
      std::string error;
      ASSERT_TRUE(DecodeValue(result.registers, Layout(c.type), &back, &error)) << error;
      // Comparing all digits catches a detour through double: INT64_MAX needs 63 bits and a double
      // keeps 53, so it would come back as 9223372036854775808.
      EXPECT_EQ(back.text, std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace dravik::common
