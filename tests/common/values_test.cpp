// The shared value decoding: every type in each word and byte order, scale
// and offset, bits and strings, and layouts that do not fit.
#include "common/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fake_host.h"

namespace dravik::common {
namespace {

using dravik::testing::Bytes;

ValueLayout Layout(RegType type, WordOrder words = WordOrder::kBig,
                   ByteOrder bytes = ByteOrder::kBig) {
  ValueLayout layout;
  layout.type = type;
  layout.words = words;
  layout.bytes = bytes;
  return layout;
}

TEST(Values, EveryTypeInEveryWordAndByteOrder) {
  constexpr auto B = WordOrder::kBig;
  constexpr auto L = WordOrder::kLittle;
  constexpr auto b = ByteOrder::kBig;
  constexpr auto l = ByteOrder::kLittle;
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, read in order
    const char* registers;
    RegType type;
    WordOrder words;
    ByteOrder bytes;
    const char* text;
    Decoded::Kind kind;
  } cases[] = {
      {"12 34", RegType::kU16, B, b, "4660", Decoded::Kind::kInteger},
      {"12 34", RegType::kU16, B, l, "13330", Decoded::Kind::kInteger},
      {"FF FE", RegType::kS16, B, b, "-2", Decoded::Kind::kInteger},
      {"FE FF", RegType::kS16, L, l, "-2", Decoded::Kind::kInteger},
      {"12 34 56 78", RegType::kU32, B, b, "305419896", Decoded::Kind::kInteger},  // ABCD
      {"56 78 12 34", RegType::kU32, L, b, "305419896", Decoded::Kind::kInteger},  // CDAB
      {"34 12 78 56", RegType::kU32, B, l, "305419896", Decoded::Kind::kInteger},  // BADC
      {"78 56 34 12", RegType::kU32, L, l, "305419896", Decoded::Kind::kInteger},  // DCBA
      {"FF FF FF FE", RegType::kS32, B, b, "-2", Decoded::Kind::kInteger},
      {"40 49 0F DB", RegType::kF32, B, b, "3.1415927", Decoded::Kind::kReal},
      {"0F DB 40 49", RegType::kF32, L, b, "3.1415927", Decoded::Kind::kReal},
      {"7F C0 00 00", RegType::kF32, B, b, "nan", Decoded::Kind::kText},
      {"00 00 00 01 00 00 00 00", RegType::kU64, B, b, "4294967296", Decoded::Kind::kInteger},
      {"00 00 00 00 00 01 00 00", RegType::kU64, L, b, "4294967296", Decoded::Kind::kInteger},
      {"FF FF FF FF FF FF FF FF", RegType::kU64, B, b, "18446744073709551615",
       Decoded::Kind::kReal},
      {"FF FF FF FF FF FF FF FE", RegType::kS64, B, b, "-2", Decoded::Kind::kInteger},
      {"FE FF FF FF FF FF FF FF", RegType::kS64, L, l, "-2", Decoded::Kind::kInteger},
      {"40 09 21 FB 54 44 2D 18", RegType::kF64, B, b, "3.141592653589793", Decoded::Kind::kReal},
      {"2D 18 54 44 21 FB 40 09", RegType::kF64, L, b, "3.141592653589793", Decoded::Kind::kReal},
      {"09 40 FB 21 44 54 18 2D", RegType::kF64, B, l, "3.141592653589793", Decoded::Kind::kReal},
      {"FF F0 00 00 00 00 00 00", RegType::kF64, B, b, "-inf", Decoded::Kind::kText},
      {"00 05", RegType::kBits, B, b, "0000000000000101", Decoded::Kind::kText},
      {"05 00", RegType::kBits, B, l, "0000000000000101", Decoded::Kind::kText},
  };
  for (const auto& c : cases) {
    Decoded d;
    std::string error;
    ASSERT_TRUE(DecodeValue(Bytes(c.registers), Layout(c.type, c.words, c.bytes), &d, &error))
        << c.registers << ": " << error;
    EXPECT_EQ(d.text, c.text) << c.registers << " " << TypeName(c.type);
    EXPECT_EQ(d.kind, c.kind) << c.registers << " " << TypeName(c.type);
  }
}

TEST(Values, ScaleAndOffsetGiveRealNumbers) {
  const struct {
    const char* registers;
    RegType type;
    double scale, offset;
    const char* text;
    double number;
  } cases[] = {
      {"00 7B", RegType::kU16, 0.1, 0.0, "12.3", 12.3},
      {"FF 85", RegType::kS16, 0.1, 0.0, "-12.3", -12.3},
      {"00 64", RegType::kU16, 1.0, -40.0, "60", 60.0},
      {"00 00 27 10", RegType::kU32, 0.01, 1.5, "101.5", 101.5},
      {"3F C0 00 00", RegType::kF32, 2.0, 0.0, "3", 3.0},
      // The decimal the reading stands for, not -10.100000000000001.
      {"FF 9B", RegType::kS16, 0.1, 0.0, "-10.1", -10.1},
  };
  for (const auto& c : cases) {
    ValueLayout layout = Layout(c.type);
    layout.scale = c.scale;
    layout.offset = c.offset;
    Decoded d;
    std::string error;
    ASSERT_TRUE(DecodeValue(Bytes(c.registers), layout, &d, &error)) << error;
    EXPECT_EQ(d.text, c.text) << c.registers;
    EXPECT_EQ(d.kind, Decoded::Kind::kReal) << c.registers;
    EXPECT_EQ(d.Number(), c.number) << c.registers;
  }
}

TEST(Values, OneBitAndStrings) {
  ValueLayout bit = Layout(RegType::kBits);
  Decoded d;
  std::string error;
  for (int i = 0; i < 16; ++i) {
    bit.bit = i;
    ASSERT_TRUE(DecodeValue(Bytes("80 05"), bit, &d, &error));
    EXPECT_EQ(d.kind, Decoded::Kind::kBool);
    EXPECT_EQ(d.integer, (i == 0 || i == 2 || i == 15) ? 1 : 0) << "bit " << i;
  }
  const struct {
    const char* registers;
    std::uint32_t length;
    ByteOrder order;
    const char* text;
  } strings[] = {
      {"53 4E 2D 34 32 00", 3, ByteOrder::kBig, "SN-42"},
      {"4E 53 34 2D 00 32", 3, ByteOrder::kLittle, "SN-42"},
      {"41 42 20 20", 2, ByteOrder::kBig, "AB"},          // trailing blanks dropped
      {"41 00 42 43", 2, ByteOrder::kBig, "A"},           // ends at the first NUL
      {"41 FF 0A 42", 2, ByteOrder::kBig, "A??B"},        // never invalid UTF-8
      {"41 42 43 44 45 46", 2, ByteOrder::kBig, "ABCD"},  // only its own registers
  };
  for (const auto& s : strings) {
    ValueLayout layout = Layout(RegType::kString, WordOrder::kBig, s.order);
    layout.length = s.length;
    ASSERT_TRUE(DecodeValue(Bytes(s.registers), layout, &d, &error)) << error;
    EXPECT_EQ(d.text, s.text) << s.registers;
    EXPECT_EQ(d.kind, Decoded::Kind::kText);
    EXPECT_TRUE(std::isnan(d.Number()));
  }
}

TEST(Values, TooFewRegistersAreRefusedWithTheNeed) {
  const struct {
    const char* registers;
    RegType type;
    std::uint32_t length;
    const char* error;
  } cases[] = {
      {"", RegType::kU16, 1, "value type u16 needs 1 register(s), 0 given"},
      {"00 01", RegType::kU32, 1, "value type u32 needs 2 register(s), 1 given"},
      {"00 01 00 02 00 03", RegType::kF64, 1, "value type f64 needs 4 register(s), 3 given"},
      {"41 42", RegType::kString, 2, "value type string needs 2 register(s), 1 given"},
      {"41 42", RegType::kString, 0, "value type string needs 0 register(s), 1 given"},
  };
  for (const auto& c : cases) {
    ValueLayout layout = Layout(c.type);
    layout.length = c.length;
    Decoded d;
    std::string error;
    EXPECT_FALSE(DecodeValue(Bytes(c.registers), layout, &d, &error)) << c.registers;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Values, TypeNamesAndOrders) {
  for (const char* name :
       {"u16", "s16", "hex", "u32", "s32", "f32", "u64", "s64", "f64", "bits", "string"}) {
    RegType type{};
    ASSERT_TRUE(FindType(name, &type)) << name;
    EXPECT_STREQ(TypeName(type), name);
  }
  RegType type{};
  EXPECT_FALSE(FindType("float", &type));
  // The command line's list offers only its own types.
  std::vector<RegType> types;
  std::string error;
  EXPECT_FALSE(ParseTypes("u64", &types, &error));
  ByteOrder order{};
  EXPECT_TRUE(ParseByteOrder("little", &order, &error));
  EXPECT_EQ(order, ByteOrder::kLittle);
  EXPECT_FALSE(ParseByteOrder("swapped", &order, &error));
  EXPECT_EQ(error, "byte order must be big or little, not \"swapped\"");
}

}  // namespace
}  // namespace dravik::common
