// Finds the first request frame in a byte stream: the 7-byte MBAP header,
// then as many bytes as its length field says. The framing is told per frame
// (or pinned by the session's mode):
//   - plain: header, function code, data;
//   - CRC: the same with a CRC-16 at the end, which makes the CRC over the
//     whole frame 0; transit frames (0x41..0x43) then carry a device address
//     byte before the function code.
// In auto mode a frame whose CRC residue is 0 is taken as CRC-framed, unless
// only the plain reading fits the function's own length rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/request.h"

namespace dravik::sim {

// Largest frame accepted: well above the module's largest request (267
// bytes) and any MODBUS/TCP ADU (260 bytes).
inline constexpr std::size_t kMaxFrameSize = 2048;

enum class FrameStatus {
  kNeedMore,   // the frame is not complete yet
  kFrame,      // `request` holds a frame of `consumed` bytes
  kBadCrc,     // CRC framing pinned and the frame of `consumed` bytes fails it
  kBadHeader,  // the stream is not MBAP-framed: nothing can be skipped safely
};

struct FrameResult {
  FrameStatus status = FrameStatus::kNeedMore;
  std::size_t consumed = 0;
  Request request{};
  const char* reason = nullptr;  // kBadCrc and kBadHeader: why, for the log
};

FrameResult ReadFrame(std::span<const std::uint8_t> input, FramingMode mode, bool strict);

}  // namespace dravik::sim
