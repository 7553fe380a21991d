#include "dravikd/write_plan.h"

#include <cmath>
#include <cstdio>

namespace dravik::daemon {
namespace {

WritePlan Refuse(WriteStatus status, std::string reason) {
  WritePlan plan;
  plan.refusal = status;
  plan.reason = std::move(reason);
  return plan;
}

WriteStatus FromEncoding(common::EncodeRefusal refusal) {
  switch (refusal) {
    case common::EncodeRefusal::kWrongType:
      return WriteStatus::kWrongType;
    case common::EncodeRefusal::kNotWhole:
      return WriteStatus::kNotWhole;
    case common::EncodeRefusal::kOutOfRange:
      return WriteStatus::kOutOfRange;
    case common::EncodeRefusal::kOutOfLimits:
      return WriteStatus::kOutOfLimits;
    case common::EncodeRefusal::kNotWritable:
      break;
  }
  return WriteStatus::kNotWritable;
}

// Why `point` can never be written, or "" when it can.
std::string ReadOnlyReason(const PointSpec& point) {
  switch (point.kind) {
    case PointKind::kInput:
      return "input registers cannot be written";
    case PointKind::kRtu:
      return point.function == 4 ? "the instrument's input registers cannot be written" : "";
    case PointKind::kFile:
      // A register inside a record is the record's first one only under the
      // MODBUS file model; under a device's own record model it is another
      // record. Only a value that starts its record is written the same way
      // by both.
      return point.reg != 0 ? "the value does not start its record" : "";
    case PointKind::kHolding:
      break;
  }
  return "";
}

WriteCall BuildCall(const PointSpec& point, const PointWriteSpec& write,
                    std::vector<std::uint8_t> registers) {
  WriteCall call;
  call.kind = point.kind;
  call.count = static_cast<std::uint16_t>(registers.size() / 2);
  switch (point.kind) {
    case PointKind::kHolding:
    case PointKind::kInput:
      call.start = static_cast<std::uint16_t>(point.address);
      call.extra = write.extra;
      break;
    case PointKind::kFile:
      call.file = static_cast<std::uint16_t>(point.file);
      call.record = static_cast<std::uint16_t>(point.record);
      break;
    case PointKind::kRtu:
      call.start = static_cast<std::uint16_t>(point.address);
      call.rtu.address = static_cast<std::uint8_t>(point.instrument);
      call.rtu.function = call.count == 1 ? 6 : 16;
      call.rtu.start = call.start;
      call.rtu.count = call.count;
      call.rtu.data = registers;
      break;
  }
  call.registers = std::move(registers);
  return call;
}

}  // namespace

const char* WriteStatusName(WriteStatus status) {
  switch (status) {
    case WriteStatus::kOk:
      return "ok";
    case WriteStatus::kNotConfirmed:
      return "not confirmed";
    case WriteStatus::kWritesOff:
      return "writes off";
    case WriteStatus::kUnknownPoint:
      return "unknown point";
    case WriteStatus::kNotWritable:
      return "not writable";
    case WriteStatus::kWrongType:
      return "wrong type";
    case WriteStatus::kNotWhole:
      return "not whole";
    case WriteStatus::kOutOfRange:
      return "out of range";
    case WriteStatus::kOutOfLimits:
      return "outside limits";
    case WriteStatus::kTooSoon:
      return "too soon";
    case WriteStatus::kQueueFull:
      return "queue full";
    case WriteStatus::kBackingOff:
      return "backing off";
    case WriteStatus::kExpired:
      return "expired";
    case WriteStatus::kDeviceFailed:
      return "device failed";
    case WriteStatus::kFenced:
      return "fenced";
    case WriteStatus::kStopping:
      return "stopping";
  }
  return "failed";
}

std::string WriteCall::Describe() const {
  char text[96];
  switch (kind) {
    case PointKind::kHolding:
    case PointKind::kInput:
      std::snprintf(text, sizeof(text), "x64 %u+%u extra 0x%04X", static_cast<unsigned>(start),
                    static_cast<unsigned>(count), static_cast<unsigned>(extra));
      break;
    case PointKind::kFile:
      std::snprintf(text, sizeof(text), "x15 file %u record %u+%u", static_cast<unsigned>(file),
                    static_cast<unsigned>(record), static_cast<unsigned>(count));
      break;
    case PointKind::kRtu:
      std::snprintf(text, sizeof(text), "rtu %u x%02X %u+%u", static_cast<unsigned>(rtu.address),
                    static_cast<unsigned>(rtu.function), static_cast<unsigned>(start),
                    static_cast<unsigned>(count));
      break;
  }
  return text;
}

WritePlan PlanWrite(const WriteAsk& ask) {
  if (!ask.writes_enabled) {
    return Refuse(WriteStatus::kWritesOff, "writes are off in this fleet");
  }
  if (ask.point == nullptr) {
    return Refuse(WriteStatus::kUnknownPoint, "no such point");
  }
  const PointSpec& point = *ask.point;
  if (ask.write == nullptr || !ask.write->enabled) {
    return Refuse(WriteStatus::kNotWritable, "point " + point.name + " is not writable");
  }
  if (const std::string why = ReadOnlyReason(point); !why.empty()) {
    return Refuse(WriteStatus::kNotWritable, "point " + point.name + ": " + why);
  }
  const PointWriteSpec& write = *ask.write;
  if (ask.last_write && write.min_interval_ms > 0) {
    const double ready = *ask.last_write + (write.min_interval_ms / 1000.0);
    if (ask.now < ready) {
      const auto wait_ms = static_cast<long long>(std::ceil((ready - ask.now) * 1000.0));
      return Refuse(WriteStatus::kTooSoon, "point " + point.name + " takes a write every " +
                                               std::to_string(write.min_interval_ms) +
                                               " ms; the next in " + std::to_string(wait_ms) +
                                               " ms");
    }
  }
  common::EncodeResult encoded = common::EncodeValue(point.layout, ask.value, write.limits);
  if (encoded.refusal) {
    return Refuse(FromEncoding(*encoded.refusal), "point " + point.name + ": " + encoded.reason);
  }
  WritePlan plan;
  plan.call = BuildCall(point, write, std::move(encoded.registers));
  return plan;
}

}  // namespace dravik::daemon
