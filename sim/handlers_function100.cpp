#include "sim/function_codes.h"
#include "sim/handlers.h"
#include "sim/log.h"
#include "wire/mbap.h"

namespace dravik::sim {
namespace {

constexpr std::size_t kHeadSize = 7;  // start, count, byte count, extra word
constexpr std::uint32_t kMaxCount = 125;

}  // namespace

bool HandleFunction100(const Request& request, Device& device, Answer& answer) {
  if (request.data.size() < kHeadSize) {
    answer.SetException(kIllegalDataValue, "request data shorter than 7 bytes");
    return false;
  }
  const std::uint16_t start = wire::GetU16(&request.data[0]);
  const std::uint16_t count = wire::GetU16(&request.data[2]);
  const std::size_t byte_count = request.data[4];
  // The byte count names the register data only, though the extra word
  // follows it too.
  if (byte_count != 2 * std::size_t{count} || request.data.size() != kHeadSize + byte_count ||
      count > kMaxCount || (count == 0 && device.strict())) {
    answer.SetException(kIllegalDataValue, "count, byte count and data disagree");
    return false;
  }
  const bool writes = device.config().function100_model == Function100Model::kRegisters;
  if (writes && !device.holding().InRange(start, count)) {
    answer.SetException(kIllegalDataAddress, "registers beyond the register map");
    return false;
  }
  Function100Entry entry;
  entry.start = start;
  entry.count = count;
  entry.extra = wire::GetU16(&request.data[5]);
  const std::span<const std::uint8_t> data = request.data.subspan(kHeadSize);
  entry.data.assign(data.begin(), data.end());
  Log(LogLevel::kDebug, "function 100: start %u, count %u, extra 0x%04X, data %s",
      static_cast<unsigned>(start), static_cast<unsigned>(count),
      static_cast<unsigned>(entry.extra), HexString(data).c_str());
  if (writes) {
    for (std::uint32_t i = 0; i < count; ++i) {
      device.holding().Set(start + i, wire::GetU16(&data[2 * std::size_t{i}]));
    }
  }
  device.function100().Add(std::move(entry));
  answer.Put16(start);
  answer.Put16(count);
  return true;
}

}  // namespace dravik::sim
