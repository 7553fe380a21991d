// The process-wide transaction counter: the only state shared between calls.
#pragma once

#include <cstdint>

namespace dravik {

// Returns the counter's current value and advances it by one, wrapping from
// 65535 to 0. Atomic, so channels on different threads never draw the same
// identifier at the same time.
std::uint16_t DrawTransactionId();

// Sets the counter back to 0 (GetLibID does this).
void ResetTransactionCounter();

// The value the next draw will return, without drawing it.
std::uint16_t PeekTransactionId();

}  // namespace dravik
