// The test suite's clock: pauses return at once and are recorded, and time
// moves only by those pauses (and by an optional step per clock reading).
// Linked into a test in place of the module's real clock.
#pragma once

#include <cstdint>
#include <vector>

namespace dravik::testing {

class FakeClock {
 public:
  static void Reset();
  static std::vector<std::uint64_t> Pauses();
  static std::uint64_t NowMicroseconds();
  static void Advance(std::uint64_t microseconds);
  // Each reading of the clock moves it on by this much (0 by default).
  static void SetStepPerReading(std::uint64_t microseconds);
};

}  // namespace dravik::testing
