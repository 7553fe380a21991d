// One request frame as the frame reader found it. The spans point into the
// session's receive buffer and are valid until the next read.
#pragma once

#include <cstdint>
#include <span>

namespace dravik::sim {

enum class Framing : std::uint8_t { kPlain, kCrc };

// How a session recognises the framing: per frame, or pinned to one.
enum class FramingMode : std::uint8_t { kAuto, kPlain, kCrc };

struct Request {
  Framing framing = Framing::kPlain;
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  bool has_address = false;  // CRC-framed transit frames carry a device address byte
  std::uint8_t address = 0;
  std::uint8_t function = 0;
  std::span<const std::uint8_t> data;   // after the function code, before the CRC
  std::span<const std::uint8_t> frame;  // the whole frame as received
};

const char* FramingName(Framing framing);

}  // namespace dravik::sim
