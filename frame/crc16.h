// The MODBUS RTU CRC-16 (CRC-16/MODBUS): polynomial 0x8005 reflected
// (0xA001), initial value 0xFFFF, no final XOR, sent low byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dravik {

// CRC of `length` bytes from 0xFFFF; 0xFFFF when length is 0 or negative.
std::uint16_t Crc16(const std::uint8_t* data, std::int32_t length);

// CRC of `length` bytes from `start`. Only the low 8 bits of the length
// count, so at most 255 bytes are processed (256 processes none).
std::uint16_t Crc16Continue(const std::uint8_t* data, std::uint8_t length, std::uint16_t start);

inline std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  return Crc16(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Writes `crc` low byte first at `out`.
inline void PutCrc16(std::uint8_t* out, std::uint16_t crc) {
  out[0] = static_cast<std::uint8_t>(crc & 0xFF);
  out[1] = static_cast<std::uint8_t>(crc >> 8);
}

namespace crc16_detail {

constexpr std::uint16_t kPolynomial = 0xA001;

constexpr std::uint16_t FoldByteBitwise(std::uint16_t crc, std::uint8_t byte) {
  crc = static_cast<std::uint16_t>(crc ^ byte);
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ kPolynomial)
                          : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// The two byte tables of the MODBUS over serial line guide: kLow holds the
// low bytes of T[i] (it begins 0x00, 0xC1, 0x81, 0x40), kHigh the high bytes
// (it begins 0x00, 0xC0, 0xC1, 0x01); T[i] is the CRC of byte i from 0.
constexpr std::array<std::uint8_t, 256> MakeTable(bool high) {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint16_t t = FoldByteBitwise(0, static_cast<std::uint8_t>(i));
    table[i] = static_cast<std::uint8_t>(high ? t >> 8 : t & 0xFF);
  }
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kLow = MakeTable(false);
inline constexpr std::array<std::uint8_t, 256> kHigh = MakeTable(true);

constexpr bool StartsWith(const std::array<std::uint8_t, 256>& table,
                          const std::array<std::uint8_t, 8>& head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (table[i] != head[i]) {
      return false;
    }
  }
  return true;
}
static_assert(StartsWith(kLow, {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41}));
static_assert(StartsWith(kHigh, {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2}));
static_assert(kLow[255] == 0x40 && kHigh[255] == 0x40);

}  // namespace crc16_detail

// Folds one byte into *crc by table; does nothing for a null pointer.
// Inline, because the talk engine calls it for every byte of an answer.
inline void Crc16AddByte(std::uint16_t* crc, std::uint8_t byte) {
  if (crc == nullptr) {
    return;
  }
  const unsigned index = (*crc & 0xFFU) ^ byte;
  const unsigned low = (*crc >> 8) ^ crc16_detail::kLow[index];
  *crc = static_cast<std::uint16_t>((crc16_detail::kHigh[index] << 8) | low);
}

}  // namespace dravik
