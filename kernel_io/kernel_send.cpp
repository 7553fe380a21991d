#include <cstdint>

#include "host/log.h"
#include "kernel_io/kernel_io.h"

namespace dravik {
namespace {

std::int32_t SendSegments(DeviceContext* ctx, Segment* segments, std::int32_t count,
                          std::int32_t answer_size, const char* caller) {
  const std::int32_t status = ctx->send(ctx, segments, count, answer_size);
  if (status != 0) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s:%s: %s return error (%d)", caller, "KernelSend",
               "vrx5_kernel_send", status);
  }
  return status;
}

}  // namespace

std::int32_t KernelSend(DeviceContext* ctx, std::int32_t answer_size, const char* caller) {
  Segment segment{ctx->request.data, static_cast<std::uint32_t>(ctx->request.size), 0};
  return SendSegments(ctx, &segment, 1, answer_size, caller);
}

std::int32_t KernelSend(DeviceContext* ctx, Segment* segments, std::int32_t count,
                        std::int32_t answer_size, const char* caller) {
  return SendSegments(ctx, segments, count, answer_size, caller);
}

std::int32_t KernelSend(DeviceContext* ctx, const std::uint8_t* data, std::uint32_t length,
                        std::int32_t answer_size, const char* caller) {
  // The send service only reads the bytes; the record's field is not const.
  Segment segment{const_cast<std::uint8_t*>(data), length, 0};
  return SendSegments(ctx, &segment, 1, answer_size, caller);
}

}  // namespace dravik
