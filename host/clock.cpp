#include "host/clock.h"

#include <glib.h>

namespace dravik {

std::int64_t MonotonicSeconds() { return g_get_monotonic_time() / G_USEC_PER_SEC; }

void PauseMicroseconds(std::uint64_t microseconds) { g_usleep(static_cast<gulong>(microseconds)); }

}  // namespace dravik
