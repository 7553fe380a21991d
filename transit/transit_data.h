// The module's state for one transit channel, hung on the host's channel
// record from open to close (allocated with malloc, released with free).
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "dravik.h"

namespace dravik {

inline constexpr std::int32_t kTransitBufferSize = 1536;

struct TransitData {
  // Answer bytes received and not yet handed to the host: `filled` of them
  // from `pos` on. Not cleared on open.
  std::array<std::uint8_t, kTransitBufferSize> buf;
  std::int32_t pos;
  std::int32_t filled;
  double begin_timeout;   // seconds a receive waits for the first answer byte
  double bytes_timeout;   // seconds of pause before each poll
  std::int32_t awaiting;  // 1 from open or a write until answer bytes arrive
};
static_assert(std::is_trivially_copyable_v<TransitData>, "kept in malloc'ed storage");

// The channel record through the host's `self` service; null when the
// context or the service is missing or the host has no record.
inline ChannelRecord* ChannelOf(DeviceContext* ctx) {
  return ctx != nullptr && ctx->self != nullptr ? ctx->self(ctx) : nullptr;
}

inline TransitData* TransitOf(const ChannelRecord* channel) {
  return static_cast<TransitData*>(channel->transit);
}

}  // namespace dravik
