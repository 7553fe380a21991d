// When a line's step finds its next slot come, and else how long it waits:
// by the wall clock, or on the monotonic clock after a wait for the same
// slot has run out.
#include <gtest/gtest.h>

#include <cstdint>

#include "dravikd/line_worker.h"

namespace dravik::daemon {
namespace {

struct Case {
  const char* what;
  double slot;
  double wall_now;
  std::int64_t mono_now_us;
  double waited_slot;
  std::int64_t waited_until_us;
  SlotCheck expected;
};

constexpr double kSlot = 1000.0;
constexpr std::int64_t kMono = 5000000;

const Case kCases[] = {
    {"the slot has passed", kSlot, kSlot + 0.2, kMono, -1.0, 0, {true, 0}},
    {"the slot is now", kSlot, kSlot, kMono, -1.0, 0, {true, 0}},
    {"0.25 s ahead: wait 0.25 s on the monotonic clock",
     kSlot,
     kSlot - 0.25,
     kMono,
     -1.0,
     0,
     {false, kMono + 250000}},
    {"1.5 us ahead: rounded up, never early",
     kSlot,
     kSlot - 1.5e-6,
     kMono,
     -1.0,
     0,
     {false, kMono + 2}},
    {"the wait for this slot ran out, the wall clock 3 us short: come",
     kSlot,
     kSlot - 3e-6,
     kMono,
     kSlot,
     kMono,
     {true, 0}},
    {"woken before the wait for this slot ran out: the rest of it",
     kSlot,
     kSlot - 0.125,
     kMono,
     kSlot,
     kMono + 125000,
     {false, kMono + 125000}},
    {"the wait was for another slot: by the wall clock",
     kSlot,
     kSlot - 0.125,
     kMono,
     kSlot - 1.0,
     kMono - 1,
     {false, kMono + 125000}},
};

TEST(SlotCheck, ComesByTheWallClockOrWhenTheWaitForItRanOut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const SlotCheck got =
        CheckSlot(c.slot, c.wall_now, c.mono_now_us, c.waited_slot, c.waited_until_us);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace dravik::daemon
