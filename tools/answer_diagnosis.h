// What a failed poll's frames say beyond the module's status: the device's
// exception code and name (the module ends a CRC-framed exception with 16,
// but the frame came in all the same), and an answer that has the other
// framing's shape, so that a wrong --framing is named as such rather than
// as a bad CRC or a malformed answer. A hint comes only from what the line
// did: an answer in the other framing's shape, or a peer that closed the
// line at the request; never from silence, which a slow device shows too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/frame_decode.h"

namespace dravik::cli {

struct Diagnosis {
  int exception = -1;          // the device's exception code, or -1
  std::string exception_name;  // "illegal data address"
  std::string hint;            // "the device answers in the plain framing; try --framing plain"

  // "device answered exception 2 (illegal data address)", or "".
  [[nodiscard]] std::string ExceptionText() const;
};

// One request of a poll and what came back before the next one.
struct Exchange {
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> received;
};

// Judges a poll's exchanges, in order, with this run's `kind` and
// "protocol". `status` is the poll's; a successful poll gets no diagnosis.
Diagnosis Diagnose(const std::vector<Exchange>& exchanges, FrameKind kind, long protocol,
                   std::int32_t status);

}  // namespace dravik::cli
