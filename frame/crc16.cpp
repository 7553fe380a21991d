#include "frame/crc16.h"

#include <cstddef>

namespace dravik {
namespace {

// Crc16 and Crc16Continue compute the bit-by-bit CRC of crc16_detail eight
// bytes at a time ("slicing by 8"): kSlice[k][i] is the CRC, from 0, of byte
// i followed by k zero bytes, so one step folds eight bytes with eight table
// reads instead of 64 shifts. The result is the same CRC for every input.
using Slice = std::array<std::uint16_t, 256>;

constexpr std::array<Slice, 8> MakeSlices() {
  std::array<Slice, 8> slices{};
  for (unsigned i = 0; i < 256; ++i) {
    slices[0][i] = crc16_detail::FoldByteBitwise(0, static_cast<std::uint8_t>(i));
  }
  for (std::size_t k = 1; k < slices.size(); ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t previous = slices[k - 1][i];
      slices[k][i] = static_cast<std::uint16_t>((previous >> 8) ^ slices[0][previous & 0xFFU]);
    }
  }
  return slices;
}

constexpr std::array<Slice, 8> kSlice = MakeSlices();

constexpr std::uint16_t BitwiseOf(const char* text, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = crc16_detail::FoldByteBitwise(crc, static_cast<std::uint8_t>(text[i]));
  }
  return crc;
}
static_assert(BitwiseOf("123456789", 9) == 0x4B37);

std::uint16_t Fold(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
  while (length >= 8) {
    const unsigned first = data[0] ^ (crc & 0xFFU);
    const unsigned second = data[1] ^ (crc >> 8);
    crc = static_cast<std::uint16_t>(kSlice[7][first] ^ kSlice[6][second] ^ kSlice[5][data[2]] ^
                                     kSlice[4][data[3]] ^ kSlice[3][data[4]] ^ kSlice[2][data[5]] ^
                                     kSlice[1][data[6]] ^ kSlice[0][data[7]]);
    data += 8;
    length -= 8;
  }
  for (; length > 0; --length, ++data) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kSlice[0][(crc ^ *data) & 0xFFU]);
  }
  return crc;
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::int32_t length) {
  if (length <= 0) {
    return 0xFFFF;
  }
  return Fold(0xFFFF, data, static_cast<std::size_t>(length));
}

std::uint16_t Crc16Continue(const std::uint8_t* data, std::uint8_t length, std::uint16_t start) {
  return Fold(start, data, length);
}

}  // namespace dravik
