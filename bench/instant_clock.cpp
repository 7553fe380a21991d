// The module's clock for the micro benchmarks: pauses return at once, so a
// transit receive measures its own work and not its poll interval. Linked
// into the benchmark in place of host/clock.cpp.
#include <glib.h>

#include "host/clock.h"

namespace dravik {

std::int64_t MonotonicSeconds() { return g_get_monotonic_time() / G_USEC_PER_SEC; }

void PauseMicroseconds(std::uint64_t /*microseconds*/) {}

}  // namespace dravik
