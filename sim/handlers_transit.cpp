#include "sim/function_codes.h"
#include "sim/handlers.h"
#include "sim/line_settings.h"
#include "sim/log.h"

namespace dravik::sim {
namespace {

// A transit write is acknowledged with two bytes: how many bytes went to
// the line, big-endian.
void Acknowledge(Answer& answer, std::size_t written) {
  answer.Put16(static_cast<std::uint16_t>(written > 0xFFFF ? 0xFFFF : written));
}

bool Poll(const Request& request, Device& device, Answer& answer, double now) {
  if (!request.data.empty() && device.strict()) {
    answer.SetException(kIllegalDataValue, "poll with data");
    return false;
  }
  const std::size_t max = device.config().line.max_poll;
  std::uint8_t* out = answer.Extend(max);
  const std::size_t got = device.line().Poll(out, max, now);
  answer.Unextend(max - got);
  if (got == 0 && device.config().line.empty_poll_exception) {
    answer.SetException(kDeviceFailure, "the line has produced nothing yet");
  }
  return got > 0;
}

bool WriteWithSetup(const Request& request, Device& device, Answer& answer, double now) {
  if (request.data.size() < 2) {
    answer.SetException(kIllegalDataValue, "write with line set-up lacks its 2-byte block");
    return false;
  }
  const char* reason = nullptr;
  const auto settings = DecodeLineBlock(request.data[0], request.data[1], &reason);
  if (!settings.has_value()) {
    answer.SetException(kIllegalDataValue, reason);
    return false;
  }
  TransitLine& line = device.line();
  if (line.Apply(*settings)) {
    Log(LogLevel::kInfo, "line settings: %s (%u baud, %d data bits, parity %s, %d stop bit%s)",
        DescribeLine(*settings).c_str(), static_cast<unsigned>(settings->baud), settings->data_bits,
        ParityName(settings->parity), settings->stop_bits, settings->stop_bits == 1 ? "" : "s");
  }
  Acknowledge(answer, line.Write(request.data.subspan(2), now));
  return true;
}

}  // namespace

bool HandleTransit(const Request& request, Device& device, Answer& answer, double now) {
  switch (request.function) {
    case kTransitPoll:
      return Poll(request, device, answer, now);
    case kTransitWriteSetup:
      return WriteWithSetup(request, device, answer, now);
    default:
      Acknowledge(answer, device.line().Write(request.data, now));
      return true;
  }
}

}  // namespace dravik::sim
