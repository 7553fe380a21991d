// Register values the ways people read them: 16-bit unsigned, signed or
// hexadecimal, and 32-bit integers and floats spread over two registers in
// either word order. Each register is big-endian on the wire (high byte
// first); the word order says which register holds the high 16 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dravik::cli {

enum class RegType { kU16, kS16, kHex, kU32, kS32, kF32 };
enum class WordOrder { kBig, kLittle };  // big: the first register is the high word

const char* TypeName(RegType type);
int Registers(RegType type);  // 1 or 2

// "u16", "f32,u16,s32": a type for each value in turn, the last one
// repeating for the rest.
bool ParseTypes(const std::string& text, std::vector<RegType>* out, std::string* error);
bool ParseWordOrder(const std::string& text, WordOrder* out, std::string* error);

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

// Splits `bytes` (2 per register) into values by `types`. Fails when a
// 32-bit type would run past the last register.
bool FormatRegisters(std::span<const std::uint8_t> bytes, const std::vector<RegType>& types,
                     WordOrder order, std::vector<Value>* out, std::string* error);

// Turns texts such as "1", "-2", "0x1234", "1.5" into register bytes by
// `types` (the last one repeating). u16 also takes -32768..-1 and s16 also
// takes 32768..65535, as the same 16 bits.
bool EncodeValues(const std::vector<std::string>& texts, const std::vector<RegType>& types,
                  WordOrder order, std::vector<std::uint8_t>* out, std::string* error);

// "00 01 0a ff", "00010AFF", "0x00,0x01": hex byte pairs with optional
// blanks, commas, colons and 0x prefixes.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* out, std::string* error);

// "00 01 0A FF".
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace dravik::cli
