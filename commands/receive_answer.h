// Collecting a command's answer through the host's receive service into the
// command's own receive buffer, by the scheme of the framing.
#pragma once

#include <cstdint>

#include "commands/command.h"
#include "dravik.h"

namespace dravik {

struct ReceivedAnswer {
  std::int32_t status = 0;
  std::int32_t received = 0;  // bytes at the start of the buffer's data
};

// CRC framing: the buffer is sized to `expected`; the loop stops early at a
// frame whose CRC residue is 0 (unless its length field promises the
// expected length and it is shorter), fails with 14 when the bytes received
// do not pass the CRC and with 11 when they pass it but fall short of the
// length their header promises. Plain framing: the header's length field L sizes the
// buffer to L + 6; an exception answer ends the receiving at once, and an
// answer still short of L + 6 bytes when the loop ends fails with 11.
// In both, a receive that reports a count below 0 or above the size asked
// ends the receiving with 11.
ReceivedAnswer ReceiveAnswer(DeviceContext* ctx, MemoryManager* buffer, Framing framing,
                             const ReceivePlan& plan, std::int32_t expected, std::int32_t attempts);

}  // namespace dravik
