// Builds a command's request frame in the host's request buffer: the MBAP
// header (unit identifier 0xF7), the PDU and, in the CRC framing, the
// CRC-16 of everything before it, low byte first.
#pragma once

#include <cstdint>

#include "commands/command.h"
#include "commands/pdu.h"
#include "dravik.h"

namespace dravik {

// Lays the frame into `request` in the profile's style and sets its size
// (and its count to 1 where the profile asks for it with the CRC framing).
// Returns 0, or 3 when the host refused a resize.
std::int32_t BuildRequest(MemoryManager* request, const CommandProfile& profile, Framing framing,
                          std::uint16_t transaction_id, const Pdu& pdu);

}  // namespace dravik
