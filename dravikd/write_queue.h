// One device's writes waiting for its line: a bounded queue filled by the
// write sources (MQTT, HTTP) and emptied by the line between two exchanges.
// A write that would overfill it is refused at once ("queue full") and
// counted; a write that waited past its bound for the line ends "expired".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/values.h"
#include "dravikd/write_plan.h"

namespace dravik::daemon {

// How one write ended, for its source's answer, the audit, the log and the
// counters.
struct WriteOutcome {
  std::string device;
  std::string line;
  std::string point;
  std::string source;                   // "mqtt CLIENT-ID" or "http USER"
  std::string id;                       // the command's own id, "" when none was given
  double asked = 0.0;                   // when it arrived, seconds since the epoch
  double time = 0.0;                    // when it ended
  std::string value;                    // the value asked for, as text
  std::vector<std::uint8_t> registers;  // what was (or would have been) sent
  std::string call;                     // "x64 16+2 extra 0x0102", "" when refused
  WriteStatus status = WriteStatus::kOk;
  std::string reason;  // a refusal or a failure in words, "" for ok
  bool has_read_back = false;
  common::Decoded read_back;
  std::vector<std::uint8_t> read_back_registers;
};

using WriteReply = std::function<void(const WriteOutcome&)>;

struct PendingWrite {
  std::size_t point = 0;  // index into the device's points
  WriteCall call;
  bool confirm = false;
  double expires_mono = 0.0;  // steady clock seconds: later, "expired"
  WriteOutcome outcome;       // as far as it is known when queued
  WriteReply done;            // called once, from the line's thread
};

class WriteQueue {
 public:
  explicit WriteQueue(std::size_t limit = 8) : limit_(limit) {}

  void set_limit(std::size_t limit);
  // False when the queue holds its limit already: the write is not taken
  // (and counted).
  bool Push(PendingWrite write);
  std::optional<PendingWrite> Take();
  [[nodiscard]] bool Empty() const;
  [[nodiscard]] std::uint64_t refused_full() const;
  // What the line calls to be woken when a write arrives; empty: nothing.
  void SetWake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  // A list: nothing allocated while empty, as nearly every device's queue is
  // (a deque holds 576 bytes from its start); at most `limit_` items.
  std::list<PendingWrite> items_;
  std::uint64_t refused_full_ = 0;
  std::function<void()> wake_;
};

}  // namespace dravik::daemon
