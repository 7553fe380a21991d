// Independent readings of what the module computes, for the fuzz targets to
// compare against: the C library's strtoul and strtol on a 32-bit long,
// digit by digit, and the settings conversions built on them.
#pragma once

#include <json-glib/json-glib.h>

#include <cstddef>
#include <cstdint>

namespace dravik::fuzz {

// strtoul(text, NULL, base) where unsigned long has 32 bits.
std::uint32_t RefStrToU32(const char* text, int base);
// strtol(text, NULL, base) where long has 32 bits.
std::int32_t RefStrToI32(const char* text, int base);

// CRC-16/MODBUS bit by bit.
std::uint16_t RefCrc16(const std::uint8_t* data, std::size_t length, std::uint16_t start = 0xFFFF);

// The text of a JSON string member; null when absent or not a string.
const char* RefStringMember(JsonObject* object, const char* key);

// The fallback for a null or empty text, else the base-0 conversion.
std::uint32_t RefParamULong(const char* text, std::uint32_t fallback);
std::int32_t RefParamLong(const char* text, std::int32_t fallback);

}  // namespace dravik::fuzz
