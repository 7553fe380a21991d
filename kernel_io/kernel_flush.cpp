#include <cstdint>

#include "host/log.h"
#include "kernel_io/kernel_io.h"

namespace dravik {

std::int32_t KernelFlush(DeviceContext* ctx, const char* caller) {
  const std::int32_t status = ctx->flush(ctx, -1);
  if (status != 0) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s:%s: %s return error (%d)", caller, "KernelFlush",
               "vrx5_kernel_flush", status);
  }
  return status;
}

}  // namespace dravik
