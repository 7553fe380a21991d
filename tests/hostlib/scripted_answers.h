// Answers a scripted device gives to the module's requests, for peers that
// serve frames (LoopbackServer::ServeFrames).
#pragma once

#include "tests/support/fake_host.h"

namespace dravik::testing {

// An answer to `request`: its transaction identifier, protocol 0, the
// length field, `head` (unit identifier and, in transit CRC frames, the
// address), the PDU, and the CRC-16 when `crc`.
inline ByteVector Answer(const ByteVector& request, const ByteVector& head, const ByteVector& pdu,
                         bool crc) {
  const std::size_t length = head.size() + pdu.size() + (crc ? 2 : 0);
  ByteVector frame = {request[0],
                      request[1],
                      0,
                      0,
                      static_cast<std::uint8_t>(length >> 8),
                      static_cast<std::uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return crc ? WithCrc(frame) : frame;
}

// Answers function 3 or 4 with registers that hold their own addresses.
inline ByteVector Registers(const ByteVector& request, bool crc) {
  const unsigned start = (request[8] << 8) | request[9];
  const unsigned count = (request[10] << 8) | request[11];
  ByteVector pdu = {request[7], static_cast<std::uint8_t>(2 * count)};
  for (unsigned a = start; a < start + count; ++a) {
    pdu.push_back(static_cast<std::uint8_t>(a >> 8));
    pdu.push_back(static_cast<std::uint8_t>(a & 0xFF));
  }
  return Answer(request, {0xF7}, pdu, crc);
}

}  // namespace dravik::testing
