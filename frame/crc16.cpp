#include "frame/crc16.h"

namespace dravik {

std::uint16_t Crc16(const std::uint8_t* data, std::int32_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::int32_t i = 0; i < length; ++i) {
    crc = crc16_detail::FoldByteBitwise(crc, data[i]);
  }
  return crc;
}

std::uint16_t Crc16Continue(const std::uint8_t* data, std::uint8_t length, std::uint16_t start) {
  std::uint16_t crc = start;
  for (unsigned i = 0; i < length; ++i) {
    crc = crc16_detail::FoldByteBitwise(crc, data[i]);
  }
  return crc;
}

void Crc16AddByte(std::uint16_t* crc, std::uint8_t byte) {
  if (crc == nullptr) {
    return;
  }
  const unsigned index = (*crc & 0xFFU) ^ byte;
  const unsigned low = (*crc >> 8) ^ crc16_detail::kLow[index];
  *crc = static_cast<std::uint16_t>((crc16_detail::kHigh[index] << 8) | low);
}

}  // namespace dravik
