#include <cstdint>

#include "frame/crc16.h"
#include "host/log.h"
#include "kernel_io/kernel_io.h"
#include "transit/talk_engine.h"

namespace dravik {

std::int32_t ReceiveWithCrc(DeviceContext* ctx, std::uint8_t* destination, std::int32_t n,
                            std::uint16_t* crc) {
  const std::int32_t status = WYN6_ReceiveN1(ctx, destination, n, kLogPrefix);
  if (status == 0 && destination != nullptr && crc != nullptr && n > 0) {
    for (std::int32_t i = 0; i < n; ++i) {
      Crc16AddByte(crc, destination[i]);
    }
  }
  return status;
}

void CheckField(const char* field, std::int32_t want, std::int32_t read, const char* step,
                std::int32_t* status, std::int32_t code) {
  if (*status != 0 || want == read) {
    return;
  }
  DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s:%s: Wrong %s (want 0x%X; read 0x%X)", kLogPrefix, step,
             field, static_cast<unsigned>(want), static_cast<unsigned>(read));
  *status = code;
}

}  // namespace dravik
