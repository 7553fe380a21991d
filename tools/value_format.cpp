#include "tools/value_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dravik::cli {
namespace {

const struct {
  const char* name;
  RegType type;
} kTypes[] = {{"u16", RegType::kU16}, {"s16", RegType::kS16}, {"hex", RegType::kHex},
              {"u32", RegType::kU32}, {"s32", RegType::kS32}, {"f32", RegType::kF32}};

RegType TypeAt(const std::vector<RegType>& types, std::size_t index) {
  if (types.empty()) {
    return RegType::kU16;
  }
  return types[std::min(index, types.size() - 1)];
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t reg) {
  return static_cast<std::uint16_t>((bytes[2 * reg] << 8) | bytes[2 * reg + 1]);
}

std::string FloatText(float value) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  return {buf, result.ptr};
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

}  // namespace

const char* TypeName(RegType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) {
      return t.name;
    }
  }
  return "?";
}

int Registers(RegType type) {
  return type == RegType::kU32 || type == RegType::kS32 || type == RegType::kF32 ? 2 : 1;
}

bool ParseTypes(const std::string& text, std::vector<RegType>* out, std::string* error) {
  std::vector<RegType> types;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    bool found = false;
    for (const auto& t : kTypes) {
      if (item == t.name) {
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

bool FormatRegisters(std::span<const std::uint8_t> bytes, const std::vector<RegType>& types,
                     WordOrder order, std::vector<Value>* out, std::string* error) {
  out->clear();
  const std::size_t registers = bytes.size() / 2;
  std::size_t reg = 0;
  for (std::size_t index = 0; reg < registers; ++index) {
    Value v;
    v.offset = static_cast<std::uint32_t>(reg);
    v.type = TypeAt(types, index);
    if (Registers(v.type) == 2) {
      if (reg + 1 >= registers) {
        *error = std::string("value type ") + TypeName(v.type) + " at register offset " +
                 std::to_string(reg) + " needs two registers, only one is left";
        return false;
      }
      const std::uint16_t first = Word(bytes, reg);
      const std::uint16_t second = Word(bytes, reg + 1);
      v.raw = order == WordOrder::kBig ? (std::uint32_t{first} << 16) | second
                                       : (std::uint32_t{second} << 16) | first;
    } else {
      v.raw = Word(bytes, reg);
    }
    switch (v.type) {
      case RegType::kU16:
      case RegType::kU32:
        v.integer = v.raw;
        v.text = std::to_string(v.integer);
        break;
      case RegType::kS16:
        v.integer = static_cast<std::int16_t>(v.raw);
        v.text = std::to_string(v.integer);
        break;
      case RegType::kS32:
        v.integer = static_cast<std::int32_t>(v.raw);
        v.text = std::to_string(v.integer);
        break;
      case RegType::kHex: {
        char buf[8];
        (void)std::snprintf(buf, sizeof(buf), "0x%04X", v.raw);
        v.text = buf;
        v.kind = Value::Kind::kText;
        break;
      }
      case RegType::kF32: {
        const auto f = std::bit_cast<float>(v.raw);
        v.text = FloatText(f);
        v.real = f;
        v.kind = std::isfinite(f) ? Value::Kind::kReal : Value::Kind::kText;
        break;
      }
    }
    reg += static_cast<std::size_t>(Registers(v.type));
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
      case RegType::kF32:
        break;
    }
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

}  // namespace dravik::cli
