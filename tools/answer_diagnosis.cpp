#include "tools/answer_diagnosis.h"

#include "dravik.h"
#include "hostlib/host_status.h"
#include "tools/module_limits.h"
#include "wire/codes.h"
#include "wire/mbap.h"
#include "wire/names.h"

namespace dravik::cli {
namespace {

constexpr std::size_t kHeader = wire::kHeaderSize;

// Where the function code of an answer sits in a frame of this framing.
std::size_t FunctionAt(FrameKind kind, bool crc) {
  return kind == FrameKind::kTransit && crc ? kHeader + 1 : kHeader;
}

}  // namespace

std::string Diagnosis::ExceptionText() const {
  if (exception < 0) {
    return "";
  }
  return "device answered exception " + std::to_string(exception) + " (" + exception_name + ")";
}

Diagnosis Diagnose(const std::vector<Exchange>& exchanges, FrameKind kind, long protocol,
                   std::int32_t status) {
  Diagnosis d;
  if (status == DRAVIK_OK) {
    return d;
  }
  const bool crc = HasCrc(kind, protocol);
  bool answered = false;
  for (const Exchange& exchange : exchanges) {
    if (exchange.received.empty()) {
      continue;
    }
    answered = true;
    const std::size_t sent_at = FunctionAt(kind, crc);
    const std::uint8_t function = exchange.sent.size() > sent_at ? exchange.sent[sent_at] : 0;
    const std::span<const std::uint8_t> frame(exchange.received);
    const SeenFraming seen = FramingOf(frame, kind);
    if ((seen == SeenFraming::kPlain && crc) || (seen == SeenFraming::kCrc && !crc)) {
      d.hint = seen == SeenFraming::kPlain
                   ? "the device answers in the plain framing; try --framing plain"
                   : "the device answers in the CRC framing; try --framing crc";
    }
    // The exception as this run's framing lays it out, or as the frame's
    // own framing does when that is the other one.
    const bool frame_crc = seen == SeenFraming::kUnknown ? crc : seen == SeenFraming::kCrc;
    const std::size_t at = FunctionAt(kind, frame_crc);
    if (frame.size() > at + 1 && frame[at] == (function | wire::kExceptionFlag)) {
      d.exception = frame[at + 1];
      d.exception_name = wire::ExceptionName(frame[at + 1]);
    }
  }
  // Nothing came back, but the peer closed the line right after the
  // request: a MODBUS/TCP server drops a connection whose frame length does
  // not add up, as the other framing's does. Silence alone suggests nothing
  // (a slow device is silent too), so a receive timeout gets no hint.
  if (!answered && d.hint.empty() && status == host::kReceiveFailed) {
    d.hint = crc ? "the device closed the line without an answer: if it speaks plain "
                   "MODBUS/TCP, try --framing plain"
                 : "the device closed the line without an answer: if it expects the CRC-16, "
                   "try --framing crc";
  }
  return d;
}

}  // namespace dravik::cli
