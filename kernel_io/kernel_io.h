// Thin wrappers over the host's send, receive and flush services. Each makes
// exactly one service call, logs a failure with a fixed message (the caller's
// name first) and returns 0 or a status: 11 for a short or empty receive,
// otherwise the host's own non-zero value unchanged.
#pragma once

#include <cstdint>

#include "dravik.h"

namespace dravik {

// Sends request.data / request.size as one segment.
std::int32_t KernelSend(DeviceContext* ctx, std::int32_t answer_size, const char* caller);

// Passes the caller's segment vector through unchanged.
std::int32_t KernelSend(DeviceContext* ctx, Segment* segments, std::int32_t count,
                        std::int32_t answer_size, const char* caller);

// Sends `length` bytes at `data` as one segment.
std::int32_t KernelSend(DeviceContext* ctx, const std::uint8_t* data, std::uint32_t length,
                        std::int32_t answer_size, const char* caller);

// Mode 1 receive; *received is the caller's and is neither preset nor read.
std::int32_t KernelRecv(DeviceContext* ctx, void* buffer, std::int32_t size, std::int32_t* received,
                        const char* caller);

// Exactly `size` bytes (mode 1); anything else is 11.
std::int32_t WYN6_ReceiveN1(DeviceContext* ctx, void* buffer, std::int32_t size,
                            const char* caller);

// Exactly response.size bytes into response.data (mode 1).
std::int32_t WYN6_ReceiveN1(DeviceContext* ctx, const char* caller);

// Whatever has arrived (mode 0), at least one byte and no more than `size`.
// The count the host reported is stored through `received` when it is not
// null, whatever the outcome.
std::int32_t WYN6_Receive1(DeviceContext* ctx, void* buffer, std::int32_t size,
                           std::int32_t* received, const char* caller);

// Whatever has arrived (mode 0) into response.data, up to response.size
// bytes; response.count receives the magnitude of the reported count.
std::int32_t WYN6_Receive(DeviceContext* ctx, const char* caller);

// flush(ctx, -1).
std::int32_t KernelFlush(DeviceContext* ctx, const char* caller);

}  // namespace dravik
