// MODBUS RTU as an instrument on the transit line speaks it: the request
// transit-modbus writes to the line (address, function 3, 4, 6 or 16, data,
// CRC-16) and the judgement of what the line brought back: complete by its
// own length, CRC right, from the right address, the right function or an
// exception, the byte count or the echo that the function calls for.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace dravik::wire::rtu {

struct Request {
  std::uint8_t address = 1;
  std::uint8_t function = 3;
  std::uint16_t start = 0;
  std::uint16_t count = 1;         // registers
  std::vector<std::uint8_t> data;  // the registers a write sends, 2 bytes each
};

// The request frame, CRC-16 included.
std::vector<std::uint8_t> Build(const Request& request);

// The length of the answer whose first bytes are `so_far`, or 0 while
// those do not tell it yet.
std::size_t AnswerLength(std::span<const std::uint8_t> so_far, const Request& request);

struct Verdict {
  std::int32_t status = 0;                  // in the module's numbering: 0, 11, 14, 15, 16
  int exception = -1;                       // the instrument's exception code
  std::string problem;                      // what is wrong, in words ("" when nothing is)
  std::span<const std::uint8_t> registers;  // a read's register bytes
};

// Judges `answer` (what the line brought, possibly more than one frame).
Verdict Judge(const Request& request, std::span<const std::uint8_t> answer);

// One receive from the transit line into `room`: its status (0: fine) and
// in *got the bytes it brought.
using Receive = std::function<std::int32_t(std::span<std::uint8_t> room, std::int32_t* got)>;

struct Collected {
  std::vector<std::uint8_t> answer;
  std::int32_t receive_status = 0;  // the receive that failed, else 0
};

// Collects the answer to `request`, receive after receive, until it is
// complete by its own length, a receive fails (its status, with the bytes
// that came before), or the line has stayed silent for `silence_ms` since
// the last byte (the monotonic clock). Then Judge it.
Collected Collect(const Request& request, const Receive& receive, int silence_ms);

}  // namespace dravik::wire::rtu
