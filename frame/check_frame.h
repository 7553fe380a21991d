// Judging a command's answer: exception decoding and the frame checks.
#pragma once

#include <cstdint>

namespace dravik {

// `pdu` must hold at least two bytes. Returns 0 when the PDU is no exception
// answer (nothing logged or stored); otherwise stores the exception code
// through `code` (when not null), logs the code's message and returns 15, or
// 17 for a busy device.
std::int32_t DecodeException(const std::uint8_t* pdu, std::int32_t* code);

// Checks a complete answer, in order: exception (remembered), function code,
// length field against `expected_length`, CRC residue over the first
// `expected_length` bytes when `crc_flag` is set, transaction identifier.
// The first failing check logs and returns; an exception's status is returned
// only when every later check passes. `frame` must hold `expected_length`
// bytes (and at least `pdu_offset` + 2).
std::int32_t CheckFrame(std::uint8_t function_code, const std::uint8_t* frame,
                        std::int32_t pdu_offset, const std::uint8_t* header,
                        std::uint16_t transaction_id, std::uint16_t expected_length,
                        std::int32_t crc_flag);

}  // namespace dravik
