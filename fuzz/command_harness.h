// The part every command fuzz target shares: it reads the settings, the
// host's behaviour and the receive script from the input, runs one call of
// the command and checks what must hold after any call:
//
// - the status is a documented one or a value the host's services returned;
// - the transaction counter moved on by exactly one;
// - at most one send, at most one flush, a flush after every send; the
//   frame sent is the request buffer's, well formed, with the answer size
//   the command must expect, which is also in response.size;
// - result reports no data unless the call succeeded (or only its closing
//   flush failed), and then it has the command's shape and holds the
//   answer's data;
// - an answer the command accepted is a well-formed answer to its request;
// - the host's buffers were changed only through their resize operation.
//
// Input layout: "protocol", "attempts" (fuzz_settings.h), then what the
// target reads (arguments, request buffer), then the result preset (one
// byte), the host's behaviour (FuzzHost::ReadBehaviour) and the receive
// script (FuzzHost::ReadScript).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "fuzz/fuzz_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_session.h"

namespace dravik::fuzz {

// A 32-bit argument of which the command uses the low 16 bits: below 0x80
// the selector byte itself, below 0xC0 two more bytes, else four.
std::uint32_t ReadArgument(FuzzInput& in);

// A block for the request buffer: `length` bytes from the input when it is
// small enough to be sent (`taken_limit`), zeros otherwise.
ByteVector ReadBlock(FuzzInput& in, std::int64_t length, std::int64_t taken_limit);

inline void AppendU16(ByteVector& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

struct CommandExpectation {
  std::uint8_t function = 0;
  // The arguments pass the command's own check (else: 3, nothing sent, no
  // flush).
  bool arguments_valid = true;
  // The PDU the request must carry when it is sent.
  ByteVector pdu;
  // Length of the whole answer the command must expect, per framing.
  std::int32_t expected_crc = 0;
  std::int32_t expected_plain = 0;
  // Shape of result after a success; x15 delivers nothing.
  bool delivers = true;
  std::int32_t result_count = 0;
  std::int32_t result_size = 0;
  // The command's own checks on an accepted answer (exactly the expected
  // length) and the data it must have delivered from it.
  std::function<void(const ByteVector& answer, const MemoryManager& result)> check_answer;
  // Anything else the target checks after the call.
  std::function<void(std::int32_t status, const CallRecord& record, const DeviceContext& ctx)>
      check_after;
};

class CommandHarness {
 public:
  CommandHarness(const std::uint8_t* data, std::size_t size);

  FuzzInput& in() { return in_; }
  FuzzHost& host() { return host_; }

  // Reads the rest of the input, makes the call and checks it.
  void Run(const std::function<std::int32_t(DeviceContext*)>& call,
           const CommandExpectation& expectation);

 private:
  void ClampAttempts();
  void CheckOutcome(std::int32_t status, std::uint16_t tid, const CommandExpectation& e);

  Session session_;
  FuzzInput in_;
  FuzzHost host_;
  std::optional<std::int32_t> protocol_;
};

}  // namespace dravik::fuzz
