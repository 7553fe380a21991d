// Time as the module sees it: a monotonic clock in whole seconds and a pause.
// The test suite links its own definitions of these two functions to run
// timing cases without waiting.
#pragma once

#include <cstdint>

namespace dravik {

// Whole seconds on a monotonic clock; unaffected by changes of the wall clock.
std::int64_t MonotonicSeconds();

// Blocks the calling thread for `microseconds`.
void PauseMicroseconds(std::uint64_t microseconds);

}  // namespace dravik
