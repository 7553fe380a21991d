#include "sim/frame_reader.h"

#include "frame/crc16.h"
#include "frame/mbap.h"
#include "sim/function_codes.h"
#include "sim/pdu_shape.h"

namespace dravik::sim {
namespace {

constexpr std::size_t kCrcSize = 2;
// unit identifier and function code
constexpr std::uint16_t kMinPlainLength = 2;
// unit identifier, function code and the CRC
constexpr std::uint16_t kMinCrcLength = 4;

Request Header(std::span<const std::uint8_t> frame, Framing framing) {
  Request request;
  request.framing = framing;
  request.transaction_id = GetU16(&frame[MbapOffsets::kTransaction]);
  request.unit_id = frame[MbapOffsets::kUnit];
  request.frame = frame;
  return request;
}

Request ReadPlain(std::span<const std::uint8_t> frame) {
  Request request = Header(frame, Framing::kPlain);
  request.function = frame[kPduOffset];
  request.data = frame.subspan(kPduOffset + 1);
  return request;
}

Request ReadCrc(std::span<const std::uint8_t> frame) {
  Request request = Header(frame, Framing::kCrc);
  const std::span<const std::uint8_t> body =
      frame.subspan(kPduOffset, frame.size() - kPduOffset - kCrcSize);
  if (body.size() >= 2 && IsTransitFunction(body[1]) && !IsCommandFunction(body[0])) {
    request.has_address = true;
    request.address = body[0];
    request.function = body[1];
    request.data = body.subspan(2);
  } else {
    request.function = body[0];
    request.data = body.subspan(1);
  }
  return request;
}

bool Fits(const Request& request, bool strict) {
  return FitsShape(ExpectedDataShape(request.function, request.data, strict), request.data.size());
}

}  // namespace

const char* FramingName(Framing framing) { return framing == Framing::kCrc ? "crc" : "plain"; }

FrameResult ReadFrame(std::span<const std::uint8_t> input, FramingMode mode, bool strict) {
  FrameResult result;
  if (input.size() < kMbapSize) {
    return result;
  }
  if (GetU16(&input[MbapOffsets::kProtocol]) != 0) {
    result.status = FrameStatus::kBadHeader;
    result.reason = "protocol identifier is not 0";
    return result;
  }
  const std::uint16_t length = GetU16(&input[MbapOffsets::kLength]);
  if (length < kMinPlainLength) {
    result.status = FrameStatus::kBadHeader;
    result.reason = "length field below 2";
    return result;
  }
  const std::size_t total = std::size_t{length} + 6;
  if (total > kMaxFrameSize) {
    result.status = FrameStatus::kBadHeader;
    result.reason = "length field too large";
    return result;
  }
  if (input.size() < total) {
    return result;
  }
  const std::span<const std::uint8_t> frame = input.first(total);
  result.consumed = total;
  result.status = FrameStatus::kFrame;
  if (mode == FramingMode::kPlain) {
    result.request = ReadPlain(frame);
    return result;
  }
  const bool residue_zero = length >= kMinCrcLength && Crc16(frame) == 0;
  if (!residue_zero) {
    if (mode == FramingMode::kCrc) {
      result.status = FrameStatus::kBadCrc;
      result.reason =
          length < kMinCrcLength ? "frame too short for a CRC-16" : "CRC-16 does not match";
      return result;
    }
    result.request = ReadPlain(frame);
    return result;
  }
  result.request = ReadCrc(frame);
  if (mode == FramingMode::kAuto && !Fits(result.request, strict)) {
    // A residue of 0 happens by chance once in 65536 plain frames; trust the
    // plain reading when only it has the length its function requires.
    const Request plain = ReadPlain(frame);
    if (Fits(plain, strict)) {
      result.request = plain;
    }
  }
  return result;
}

}  // namespace dravik::sim
