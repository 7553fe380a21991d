#include "common/values.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/number_text.h"

namespace dravik::common {
namespace {

constexpr struct {
  const char* name;
  RegType type;
  int registers;
  bool cli;  // offered by the command line's --type
} kTypes[] = {
    {"u16", RegType::kU16, 1, true},        {"s16", RegType::kS16, 1, true},
    {"hex", RegType::kHex, 1, true},        {"u32", RegType::kU32, 2, true},
    {"s32", RegType::kS32, 2, true},        {"f32", RegType::kF32, 2, true},
    {"u64", RegType::kU64, 4, false},       {"s64", RegType::kS64, 4, false},
    {"f64", RegType::kF64, 4, false},       {"bits", RegType::kBits, 1, false},
    {"string", RegType::kString, 1, false},
};

RegType TypeAt(const std::vector<RegType>& types, std::size_t index) {
  if (types.empty()) {
    return RegType::kU16;
  }
  return types[std::min(index, types.size() - 1)];
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t reg) {
  return static_cast<std::uint16_t>((bytes[2 * reg] << 8) | bytes[2 * reg + 1]);
}

std::uint16_t Swap(std::uint16_t word) {
  return static_cast<std::uint16_t>((word << 8) | (word >> 8));
}

// The `count` registers from the start as one number, most significant first.
std::uint64_t Combine(std::span<const std::uint8_t> bytes, std::uint32_t count, WordOrder words,
                      ByteOrder order) {
  std::uint64_t raw = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t reg = words == WordOrder::kBig ? i : count - 1 - i;
    std::uint16_t word = Word(bytes, reg);
    if (order == ByteOrder::kLittle) {
      word = Swap(word);
    }
    raw = (raw << 16) | word;
  }
  return raw;
}

// A whole number in C notation (decimal, 0x hexadecimal), the whole text.
bool ParseInteger(const std::string& text, std::int64_t* out) {
  const char* p = text.c_str();
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  std::uint64_t magnitude = 0;
  const char* end = text.c_str() + text.size();
  const auto [ptr, ec] = std::from_chars(p, end, magnitude, base);
  if (ec != std::errc() || ptr != end || p == end || magnitude > (1ULL << 33)) {
    return false;
  }
  *out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

void PutWords(std::uint32_t value, WordOrder order, std::vector<std::uint8_t>* out) {
  const auto high = static_cast<std::uint16_t>(value >> 16);
  const auto low = static_cast<std::uint16_t>(value & 0xFFFF);
  const std::uint16_t words[2] = {order == WordOrder::kBig ? high : low,
                                  order == WordOrder::kBig ? low : high};
  for (std::uint16_t word : words) {
    out->push_back(static_cast<std::uint8_t>(word >> 8));
    out->push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
}

void SetReal(double value, Decoded* out) {
  out->real = value;
  out->kind = std::isfinite(value) ? Decoded::Kind::kReal : Decoded::Kind::kText;
}

void SetInteger(std::int64_t value, Decoded* out) {
  out->integer = value;
  out->real = static_cast<double>(value);
  out->kind = Decoded::Kind::kInteger;
  out->text = std::to_string(value);
}

// Two characters a register; stops at the first NUL, drops trailing blanks
// and shows bytes that are not printable ASCII as '?', so that the text is
// always valid UTF-8.
std::string StringText(std::span<const std::uint8_t> bytes, std::uint32_t length, ByteOrder order) {
  std::string text;
  for (std::uint32_t reg = 0; reg < length; ++reg) {
    std::uint16_t word = Word(bytes, reg);
    if (order == ByteOrder::kLittle) {
      word = Swap(word);
    }
    for (const auto c : {static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)}) {
      if (c == 0) {
        reg = length;
        break;
      }
      text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

}  // namespace

const char* TypeName(RegType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) {
      return t.name;
    }
  }
  return "?";
}

bool FindType(const std::string& name, RegType* out) {
  for (const auto& t : kTypes) {
    if (name == t.name) {
      *out = t.type;
      return true;
    }
  }
  return false;
}

int Registers(RegType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) {
      return t.registers;
    }
  }
  return 1;
}

bool ParseTypes(const std::string& text, std::vector<RegType>* out, std::string* error) {
  std::vector<RegType> types;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    bool found = false;
    for (const auto& t : kTypes) {
      if (t.cli && item == t.name) {
        types.push_back(t.type);
        found = true;
      }
    }
    if (!found) {
      *error = "unknown value type \"" + item + "\" (types: u16, s16, hex, u32, s32, f32)";
      return false;
    }
    at = comma + 1;
  }
  *out = std::move(types);
  return true;
}

bool ParseWordOrder(const std::string& text, WordOrder* out, std::string* error) {
  if (text == "big") {
    *out = WordOrder::kBig;
  } else if (text == "little") {
    *out = WordOrder::kLittle;
  } else {
    *error = "word order must be big or little, not \"" + text + "\"";
    return false;
  }
  return true;
}

bool ParseByteOrder(const std::string& text, ByteOrder* out, std::string* error) {
  if (text == "big") {
    *out = ByteOrder::kBig;
  } else if (text == "little") {
    *out = ByteOrder::kLittle;
  } else {
    *error = "byte order must be big or little, not \"" + text + "\"";
    return false;
  }
  return true;
}

bool FormatRegisters(std::span<const std::uint8_t> bytes, const std::vector<RegType>& types,
                     WordOrder order, std::vector<Value>* out, std::string* error) {
  out->clear();
  const std::size_t registers = bytes.size() / 2;
  std::size_t reg = 0;
  for (std::size_t index = 0; reg < registers; ++index) {
    Value v;
    v.offset = static_cast<std::uint32_t>(reg);
    v.type = TypeAt(types, index);
    const auto width = static_cast<std::size_t>(Registers(v.type));
    if (reg + width > registers) {
      *error = std::string("value type ") + TypeName(v.type) + " at register offset " +
               std::to_string(reg) + " needs " + (width == 2 ? "two" : std::to_string(width)) +
               " registers, only " +
               (registers - reg == 1 ? "one is" : std::to_string(registers - reg) + " are") +
               " left";
      return false;
    }
    v.raw = static_cast<std::uint32_t>(
        Combine(bytes.subspan(2 * reg), static_cast<std::uint32_t>(width), order, ByteOrder::kBig));
    if (v.type == RegType::kHex) {
      char buf[8];
      (void)std::snprintf(buf, sizeof(buf), "0x%04X", v.raw);
      v.text = buf;
      v.kind = Value::Kind::kText;
    } else {
      ValueLayout layout;
      layout.type = v.type;
      layout.words = order;
      Decoded d;
      if (!DecodeValue(bytes.subspan(2 * reg), layout, &d, error)) {
        return false;
      }
      v.text = d.text;
      v.integer = d.integer;
      v.real = d.real;
      v.kind = d.kind == Decoded::Kind::kInteger ? Value::Kind::kInteger
               : d.kind == Decoded::Kind::kReal  ? Value::Kind::kReal
                                                 : Value::Kind::kText;
    }
    reg += width;
    out->push_back(std::move(v));
  }
  return true;
}

bool EncodeValues(const std::vector<std::string>& texts, const std::vector<RegType>& types,
                  WordOrder order, std::vector<std::uint8_t>* out, std::string* error) {
  out->clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const RegType type = TypeAt(types, i);
    auto bad = [&](const char* range) {
      *error = "value \"" + text + "\" is not a " + TypeName(type) + " (" + range + ")";
      return false;
    };
    if (type == RegType::kF32) {
      char* end = nullptr;
      const float f = std::strtof(text.c_str(), &end);
      if (text.empty() || *end != '\0') {
        return bad("a number such as 1.5 or -2e3");
      }
      PutWords(std::bit_cast<std::uint32_t>(f), order, out);
      continue;
    }
    std::int64_t n = 0;
    std::string digits = text;
    if (type == RegType::kHex && digits.rfind("0x", 0) != 0 && digits.rfind("0X", 0) != 0) {
      digits.insert(0, "0x");
    }
    if (!ParseInteger(digits, &n)) {
      return bad("a whole number, decimal or 0x hexadecimal");
    }
    switch (type) {
      case RegType::kU16:
      case RegType::kS16:
        if (n < -32768 || n > 65535) {
          return bad("-32768 to 65535");
        }
        out->push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
        out->push_back(static_cast<std::uint8_t>(n & 0xFF));
        break;
      case RegType::kHex:
        if (n < 0 || n > 0xFFFF) {
          return bad("0 to FFFF");
        }
        out->push_back(static_cast<std::uint8_t>(n >> 8));
        out->push_back(static_cast<std::uint8_t>(n & 0xFF));
        break;
      case RegType::kU32:
      case RegType::kS32:
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::uint32_t>::max()) {
          return bad("-2147483648 to 4294967295");
        }
        PutWords(static_cast<std::uint32_t>(n), order, out);
        break;
      default:
        *error = std::string("value type ") + TypeName(type) + " cannot be written";
        return false;
    }
  }
  return true;
}

std::uint32_t ValueLayout::RegisterCount() const {
  return type == RegType::kString ? length : static_cast<std::uint32_t>(Registers(type));
}

double Decoded::Number() const {
  switch (kind) {
    case Kind::kInteger:
    case Kind::kBool:
      return static_cast<double>(integer);
    case Kind::kReal:
      return real;
    case Kind::kText:
      break;
  }
  return std::isnan(real) || std::isinf(real) ? real : std::numeric_limits<double>::quiet_NaN();
}

bool DecodeValue(std::span<const std::uint8_t> registers, const ValueLayout& layout, Decoded* out,
                 std::string* error) {
  const std::uint32_t count = layout.RegisterCount();
  if (count == 0 || registers.size() < std::size_t{2} * count) {
    *error = std::string("value type ") + TypeName(layout.type) + " needs " +
             std::to_string(count) + " register(s), " + std::to_string(registers.size() / 2) +
             " given";
    return false;
  }
  *out = Decoded{};
  if (layout.type == RegType::kString) {
    out->kind = Decoded::Kind::kText;
    out->real = std::numeric_limits<double>::quiet_NaN();
    out->text = StringText(registers, count, layout.bytes);
    return true;
  }
  const std::uint64_t raw = Combine(registers, count, layout.words, layout.bytes);
  switch (layout.type) {
    case RegType::kU16:
    case RegType::kHex:
    case RegType::kU32:
      SetInteger(static_cast<std::int64_t>(raw), out);
      break;
    case RegType::kS16:
      SetInteger(static_cast<std::int16_t>(raw), out);
      break;
    case RegType::kS32:
      SetInteger(static_cast<std::int32_t>(raw), out);
      break;
    case RegType::kS64:
      SetInteger(static_cast<std::int64_t>(raw), out);
      break;
    case RegType::kU64:
      if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Beyond a signed 64-bit integer: still exact as text.
        SetReal(static_cast<double>(raw), out);
        out->text = std::to_string(raw);
      } else {
        SetInteger(static_cast<std::int64_t>(raw), out);
      }
      break;
    case RegType::kF32: {
      const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
      SetReal(f, out);
      out->text = ShortestText(FloatAsDecimal(f));
      break;
    }
    case RegType::kF64: {
      const auto d = std::bit_cast<double>(raw);
      SetReal(d, out);
      out->text = ShortestText(d);
      break;
    }
    case RegType::kBits: {
      if (layout.bit >= 0) {
        out->kind = Decoded::Kind::kBool;
        out->integer = static_cast<std::int64_t>((raw >> layout.bit) & 1U);
        out->real = static_cast<double>(out->integer);
        // One character, not a literal assigned: GCC 12 at -O3 reports its own
        // inlined copy of a literal as overlapping (-Wrestrict), a false alarm.
        out->text.assign(1, out->integer != 0 ? '1' : '0');
      } else {
        out->kind = Decoded::Kind::kText;
        out->integer = static_cast<std::int64_t>(raw);
        out->real = static_cast<double>(raw);
        for (int i = 15; i >= 0; --i) {
          out->text.push_back(((raw >> i) & 1U) != 0 ? '1' : '0');
        }
      }
      return true;
    }
    case RegType::kString:
      break;
  }
  if (layout.Scaled()) {
    // The decimal the reading stands for, so that every output prints
    // -101 * 0.1 as -10.1.
    const double number = RoundScaled(out->real * layout.scale + layout.offset);
    SetReal(number, out);
    out->text = ShortestText(number);
  }
  return true;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* out, std::string* error) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digits.size() % 2 == 0) {
      ++i;
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      digits.push_back(c);
    } else if (c != ' ' && c != ',' && c != ':' && c != '\t') {
      *error = "not a hex byte string: \"" + text + "\"";
      return false;
    }
  }
  if (digits.size() % 2 != 0) {
    *error = "odd number of hex digits in \"" + text + "\"";
    return false;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  *out = std::move(bytes);
  return true;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  char piece[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    (void)std::snprintf(piece, sizeof(piece), i == 0 ? "%02X" : " %02X", bytes[i]);
    out += piece;
  }
  return out;
}

}  // namespace dravik::common
