// --changes: a long run prints a value only when it differs from what the
// same register (or record register, or transit answer) showed last time,
// and a poll only when its status or one of its values changed. A change
// of status is a change: the poll that fails, the one that fails otherwise
// and the one that brings the device back each get their line, and the
// first good poll after a failure repeats every value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tools/report.h"

namespace dravik::cli {

class ChangeFilter {
 public:
  // Drops from *result what has not changed since the last poll; false when
  // nothing is left worth a line.
  bool Keep(PollResult* result);

 private:
  bool Changed(std::uint32_t record, std::uint32_t offset, const std::string& text);

  bool first_ = true;
  std::int32_t last_status_ = 0;
  // (record or -1, register offset) -> the value's text
  std::map<std::pair<std::int64_t, std::uint32_t>, std::string> last_;
};

}  // namespace dravik::cli
