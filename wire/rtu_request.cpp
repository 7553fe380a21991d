#include "wire/rtu_request.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "dravik.h"
#include "wire/codes.h"
#include "wire/crc16.h"
#include "wire/mbap.h"
#include "wire/names.h"

namespace dravik::wire::rtu {
namespace {

constexpr std::size_t kCrc = wire::kCrcSize;
constexpr std::size_t kExceptionFrame = 3 + kCrc;  // address, function, code
constexpr std::size_t kEchoFrame = 6 + kCrc;       // address, function, 2 words

bool IsRead(std::uint8_t function) {
  return function == wire::kReadHolding || function == wire::kReadInput;
}

std::string Hex(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

}  // namespace

std::vector<std::uint8_t> Build(const Request& r) {
  std::vector<std::uint8_t> frame = {r.address, r.function, 0, 0, 0, 0};
  wire::PutU16(&frame[2], r.start);
  if (r.function == wire::kWriteSingle) {
    frame[4] = r.data.size() > 0 ? r.data[0] : 0;
    frame[5] = r.data.size() > 1 ? r.data[1] : 0;
  } else {
    wire::PutU16(&frame[4], r.count);
  }
  if (r.function == wire::kWriteMultiple) {
    frame.push_back(static_cast<std::uint8_t>(r.data.size()));
    frame.insert(frame.end(), r.data.begin(), r.data.end());
  }
  frame.resize(frame.size() + kCrc);
  wire::PutCrc16(&frame[frame.size() - kCrc],
                 wire::Crc16(std::span(frame).first(frame.size() - kCrc)));
  return frame;
}

std::size_t AnswerLength(std::span<const std::uint8_t> so_far, const Request& request) {
  if (so_far.size() < 2) {
    return 0;
  }
  if (so_far[1] == (request.function | wire::kExceptionFlag)) {
    return kExceptionFrame;
  }
  if (IsRead(request.function) && so_far[1] == request.function) {
    return so_far.size() < 3 ? 0 : 3 + std::size_t{so_far[2]} + kCrc;
  }
  return kEchoFrame;  // a write's echo
}

Verdict Judge(const Request& r, std::span<const std::uint8_t> answer) {
  Verdict v;
  // Another function's answer has no length to judge it by.
  if (answer.size() >= 2 && answer[1] != r.function &&
      answer[1] != (r.function | wire::kExceptionFlag)) {
    v.status = DRAVIK_E_MALFORMED;
    v.problem = "the answer carries function " + Hex(answer[1]) + ", not " + Hex(r.function);
    return v;
  }
  const std::size_t length = AnswerLength(answer, r);
  if (length == 0 || answer.size() < length) {
    v.status = DRAVIK_E_SHORT;
    v.problem = "the instrument's answer is incomplete: " + std::to_string(answer.size()) +
                (length == 0 ? " bytes" : " of " + std::to_string(length) + " bytes");
    return v;
  }
  const auto frame = answer.first(length);
  if (wire::Crc16(frame) != 0) {
    v.status = DRAVIK_E_CRC;
    v.problem = "the instrument's answer has a wrong CRC-16";
    return v;
  }
  if (frame[0] != r.address) {
    v.status = DRAVIK_E_MALFORMED;
    v.problem = "the answer comes from address " + std::to_string(frame[0]) + ", not " +
                std::to_string(r.address);
    return v;
  }
  if (frame[1] == (r.function | wire::kExceptionFlag)) {
    v.status = DRAVIK_E_EXCEPTION;
    v.exception = frame[2];
    v.problem = std::string("instrument answered exception ") + std::to_string(frame[2]) + " (" +
                wire::ExceptionName(frame[2]) + ")";
    return v;
  }
  if (IsRead(r.function)) {
    if (frame[2] != 2 * r.count) {
      v.status = DRAVIK_E_MALFORMED;
      v.problem = "the answer carries " + std::to_string(frame[2]) + " data bytes, not " +
                  std::to_string(2 * r.count);
      return v;
    }
    v.registers = frame.subspan(3, frame[2]);
  } else {
    // A write is echoed: the address and the value (6) or the count (16).
    const std::vector<std::uint8_t> request = Build(r);
    if (!std::equal(frame.begin() + 1, frame.begin() + 6, request.begin() + 1)) {
      v.status = DRAVIK_E_MALFORMED;
      v.problem = "the instrument's echo differs from the request";
      return v;
    }
  }
  if (answer.size() > length) {
    v.problem = std::to_string(answer.size() - length) + " more bytes after the answer";
  }
  return v;
}

Collected Collect(const Request& request, const Receive& receive, int silence_ms) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kMost = 256;  // the longest RTU frame
  Collected c;
  auto last_byte = Clock::now();
  for (;;) {
    const std::size_t want = AnswerLength(c.answer, request);
    if (want != 0 && c.answer.size() >= want) {
      return c;
    }
    std::array<std::uint8_t, kMost> buffer{};
    const std::size_t room =
        (want != 0 ? std::min(want, kMost) : kMost) - std::min(c.answer.size(), kMost);
    if (room == 0) {
      return c;  // longer than any frame: Judge tells what is wrong
    }
    std::int32_t got = 0;
    const std::int32_t status = receive(std::span<std::uint8_t>(buffer.data(), room), &got);
    got = std::clamp<std::int32_t>(got, 0, static_cast<std::int32_t>(room));
    c.answer.insert(c.answer.end(), buffer.begin(), buffer.begin() + got);
    if (status != 0) {
      c.receive_status = status;
      return c;
    }
    const auto now = Clock::now();
    if (got > 0) {
      last_byte = now;
    } else if (now - last_byte > std::chrono::milliseconds(silence_ms)) {
      return c;  // the line fell silent inside the answer
    }
  }
}

}  // namespace dravik::wire::rtu
