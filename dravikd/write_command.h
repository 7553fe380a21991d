// A write as its source brings it, read into the value asked for, the
// caller's id for the result and, when given, when it was issued:
//
//   MQTT payload   "21.5"  "-3"  "SN-42"  {"value": 21.5, "id": "a1", "time": 1767410000.5}
//   HTTP body      {"value": 21.5, "id": "a1"}
//
// A bare MQTT payload is the value's text: a number for numeric points, the
// text itself for string points. JSON passes the same checks as every other
// JSON the programs read (size, depth, duplicate members, NUL bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/value_encoding.h"

namespace dravik::daemon {

// A command is small; anything larger is refused unread.
inline constexpr std::size_t kWriteCommandMaxBytes = 4096;

struct WriteCommand {
  common::RequestedValue value;
  std::string id;                  // "" when none was given
  std::optional<double> issued_s;  // "time": seconds since the epoch
};

// An MQTT payload for a point whose values are laid out as `layout`.
bool ParseMqttCommand(std::string_view payload, const common::ValueLayout& layout,
                      WriteCommand* out, std::string* error);
// A JSON object with "value" and optionally "id" and "time".
bool ParseJsonCommand(std::string_view text, WriteCommand* out, std::string* error);

}  // namespace dravik::daemon
