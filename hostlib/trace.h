// What a channel reports to its trace hook: every request as it leaves and,
// for each exchange, the bytes that came back.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dravik::host {

struct TraceEvent {
  enum class Direction { kSent, kReceived };
  Direction direction = Direction::kSent;
  // Monotonic clock, seconds: when the request was handed to the line, or
  // when the first byte of the answer was read.
  double time = 0.0;
  std::vector<std::uint8_t> bytes;
  // Sent frames: the answer length the module announced (-1: unknown).
  std::int32_t answer_size = -1;
};

// Called on the channel's own thread, inside the module's call.
using TraceHook = std::function<void(const TraceEvent&)>;

}  // namespace dravik::host
