// What a write to a point sends, or why it is refused: a pure function of the
// point's settings, the value asked for and when the point was last written.
// Holding points are written by function 100 with the point's extra word,
// file points by a write file record, rtu points by function 6 (one
// register) or 16 (more) through the device's transit line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value_encoding.h"
#include "dravikd/fleet.h"
#include "wire/rtu_request.h"

namespace dravik::daemon {

// How a write ended, as results, the audit and the counters name it.
enum class WriteStatus {
  kOk,
  kNotConfirmed,  // written, but the point read back another value
  kWritesOff,     // the fleet's write path is off
  kUnknownPoint,
  kNotWritable,  // the point has no "write" or cannot be written (input registers)
  kWrongType,
  kNotWhole,
  kOutOfRange,
  kOutOfLimits,
  kTooSoon,       // within the point's min_interval_ms of its last write
  kQueueFull,     // the device's queue of writes is full
  kBackingOff,    // the device is backing off after failed polls
  kExpired,       // waited longer than its bound for the line
  kDeviceFailed,  // the exchange failed: the module's status says how
  kFenced,        // in a cluster: this instance does not hold the line now
  kStopping,      // dravikd stopped before the write went out
};

// "ok", "not confirmed", "writes off", ... (lower case, as results carry it).
const char* WriteStatusName(WriteStatus status);

// One exchange that writes a point.
struct WriteCall {
  PointKind kind = PointKind::kHolding;
  std::uint16_t start = 0;  // holding: x64's start and count, with `extra`
  std::uint16_t count = 0;
  std::uint16_t extra = 0;
  std::uint16_t file = 0;  // file: one record of `count` registers
  std::uint16_t record = 0;
  wire::rtu::Request rtu;               // rtu: function 6 or 16, its data the registers
  std::vector<std::uint8_t> registers;  // 2 bytes a register, as on the wire

  // "x64 16+2 extra 0x0102", "x15 file 3 record 7+2", "rtu 1 x10 0+2".
  [[nodiscard]] std::string Describe() const;
};

struct WritePlan {
  std::optional<WriteStatus> refusal;  // empty: `call` is what to send
  std::string reason;                  // a refusal in words
  WriteCall call;
};

struct WriteAsk {
  bool writes_enabled = false;       // the fleet's switch
  const PointSpec* point = nullptr;  // null: no such point
  const PointWriteSpec* write = nullptr;
  common::RequestedValue value;
  double now = 0.0;                  // seconds, any clock the caller keeps
  std::optional<double> last_write;  // the point's last accepted write, same clock
};

WritePlan PlanWrite(const WriteAsk& ask);

}  // namespace dravik::daemon
