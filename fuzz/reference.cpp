#include "fuzz/reference.h"

namespace dravik::fuzz {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

struct Reading {
  bool negative = false;
  bool overflow = false;
  std::uint64_t value = 0;
};

// White space, one sign, the base's prefix, then digits until the first
// that is not one; `limit` is the largest magnitude that does not overflow.
Reading Read(const char* text, int base, std::uint64_t limit) {
  Reading r;
  if (text == nullptr) {
    return r;
  }
  const char* s = text;
  while (IsSpace(*s)) {
    ++s;
  }
  if (*s == '+' || *s == '-') {
    r.negative = *s == '-';
    ++s;
  }
  const bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16;
  if (base == 0) {
    base = hex_prefix ? 16 : (s[0] == '0' ? 8 : 10);
  }
  if (base == 16 && hex_prefix) {
    s += 2;
  }
  for (; DigitValue(*s) < base; ++s) {
    const auto digit = static_cast<std::uint64_t>(DigitValue(*s));
    if (r.overflow || r.value > (limit - digit) / static_cast<std::uint64_t>(base)) {
      r.overflow = true;
      continue;
    }
    r.value = r.value * static_cast<std::uint64_t>(base) + digit;
  }
  return r;
}

}  // namespace

std::uint32_t RefStrToU32(const char* text, int base) {
  const Reading r = Read(text, base, 0xFFFFFFFFULL);
  if (r.overflow) {
    return 0xFFFFFFFFU;
  }
  const auto value = static_cast<std::uint32_t>(r.value);
  return r.negative ? static_cast<std::uint32_t>(0U - value) : value;
}

std::int32_t RefStrToI32(const char* text, int base) {
  const Reading probe = Read(text, base, 0xFFFFFFFFULL);
  const std::uint64_t limit = probe.negative ? 0x80000000ULL : 0x7FFFFFFFULL;
  const Reading r = Read(text, base, limit);
  if (r.overflow) {
    return r.negative ? INT32_MIN : INT32_MAX;
  }
  return r.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(r.value))
                    : static_cast<std::int32_t>(r.value);
}

std::uint16_t RefCrc16(const std::uint8_t* data, std::size_t length, std::uint16_t start) {
  unsigned crc = start;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
    }
  }
  return static_cast<std::uint16_t>(crc);
}

const char* RefStringMember(JsonObject* object, const char* key) {
  if (object == nullptr) {
    return nullptr;
  }
  JsonNode* node = json_object_get_member(object, key);
  if (node == nullptr || json_node_get_node_type(node) != JSON_NODE_VALUE ||
      json_node_get_value_type(node) != G_TYPE_STRING) {
    return nullptr;
  }
  return json_node_get_string(node);
}

std::uint32_t RefParamULong(const char* text, std::uint32_t fallback) {
  return text == nullptr || *text == '\0' ? fallback : RefStrToU32(text, 0);
}

std::int32_t RefParamLong(const char* text, std::int32_t fallback) {
  return text == nullptr || *text == '\0' ? fallback : RefStrToI32(text, 0);
}

}  // namespace dravik::fuzz
