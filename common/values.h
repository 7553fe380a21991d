// Register values the ways people read them, shared by the command line, the
// simulator and the poller: 16, 32 and 64-bit integers, 32 and 64-bit floats,
// the bits of a register and text packed two characters to a register, with
// a word order, a byte order, a scale and an offset.
//
// Each register is big-endian on the wire (high byte first). The word order
// says which register holds the most significant 16 bits of a wider value;
// the byte order whether the two bytes of each register are swapped first
// (the "byte-swapped" layouts some meters use). Written as letters for a
// 32-bit value A B C D (A most significant): big/big is ABCD, little/big
// CDAB, big/little BADC, little/little DCBA.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dravik::common {

enum class RegType { kU16, kS16, kHex, kU32, kS32, kF32, kU64, kS64, kF64, kBits, kString };
enum class WordOrder { kBig, kLittle };  // big: the first register is the high word
enum class ByteOrder { kBig, kLittle };  // little: each register's two bytes swapped

// "u16", "f64", "string".
const char* TypeName(RegType type);
// The type called `name`, any of them; false when there is none.
bool FindType(const std::string& name, RegType* out);
// Registers one value takes: 1, 2 or 4; a string takes `length` registers
// (its own setting) and is reported here as 1.
int Registers(RegType type);

// The command line's list: "u16", "f32,u16,s32": a type for each value in
// turn, the last one repeating for the rest. It takes the types the command
// line shows (u16, s16, hex, u32, s32, f32).
bool ParseTypes(const std::string& text, std::vector<RegType>* out, std::string* error);
bool ParseWordOrder(const std::string& text, WordOrder* out, std::string* error);
bool ParseByteOrder(const std::string& text, ByteOrder* out, std::string* error);

// A decoded value as the command line shows it.
struct Value {
  std::uint32_t offset = 0;  // registers from the first one
  RegType type = RegType::kU16;
  std::uint32_t raw = 0;  // the 16 or 32 bits
  std::string text;       // "4660", "-1", "0x1234", "3.14159"
  // For JSON: a whole number, a real number, or (hex, NaN, infinity) text.
  enum class Kind { kInteger, kReal, kText } kind = Kind::kInteger;
  std::int64_t integer = 0;
  double real = 0.0;
};

// Splits `bytes` (2 per register) into values by `types` (the command
// line's types). Fails when a 32-bit type would run past the last register.
bool FormatRegisters(std::span<const std::uint8_t> bytes, const std::vector<RegType>& types,
                     WordOrder order, std::vector<Value>* out, std::string* error);

// Turns texts such as "1", "-2", "0x1234", "1.5" into register bytes by
// `types` (the last one repeating). u16 also takes -32768..-1 and s16 also
// takes 32768..65535, as the same 16 bits.
bool EncodeValues(const std::vector<std::string>& texts, const std::vector<RegType>& types,
                  WordOrder order, std::vector<std::uint8_t>* out, std::string* error);

// How one value of a poller's point lies in its registers and what to make
// of it: value = raw * scale + offset for the numeric types.
struct ValueLayout {
  RegType type = RegType::kU16;
  WordOrder words = WordOrder::kBig;
  ByteOrder bytes = ByteOrder::kBig;
  std::uint32_t length = 1;  // registers of a string
  int bit = -1;              // bits: one bit (0 = least significant) or -1 for all 16
  double scale = 1.0;
  double offset = 0.0;

  // Registers the value takes.
  [[nodiscard]] std::uint32_t RegisterCount() const;
  [[nodiscard]] bool Scaled() const { return scale != 1.0 || offset != 0.0; }
};

// A point's decoded value.
struct Decoded {
  // kInteger: `integer` (u64 above INT64_MAX is kReal). kReal: `real`.
  // kBool: one bit, `integer` 0 or 1. kText: strings, all 16 bits of a
  // register, NaN and the infinities (`real` still holds those).
  enum class Kind { kInteger, kReal, kBool, kText } kind = Kind::kInteger;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;  // always set: "4660", "-1.5", "0000000000000101", "SN-42"

  // The value as a number for plots and metrics; NaN for text that is not.
  [[nodiscard]] double Number() const;
};

// Decodes the value at the start of `registers` (2 bytes per register).
// Fails, naming the type and what it needs, when too few registers are given.
bool DecodeValue(std::span<const std::uint8_t> registers, const ValueLayout& layout, Decoded* out,
                 std::string* error);

// "00 01 0a ff", "00010AFF", "0x00,0x01": hex byte pairs with optional
// blanks, commas, colons and 0x prefixes.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* out, std::string* error);

// "00 01 0A FF".
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace dravik::common
