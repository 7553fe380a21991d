#include "dravikd/schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dravik::daemon {

int AutoPhaseMs(std::uint64_t name_hash, int interval_ms) {
  if (interval_ms <= 0) {
    return 0;
  }
  const int grid = interval_ms % kPhaseGridMs == 0 ? kPhaseGridMs : 1;
  const auto places = static_cast<std::uint64_t>(interval_ms / grid);
  return static_cast<int>(name_hash % places) * grid;
}

double GridSlotAfter(const ScheduleRule& rule, double t) {
  const double k = std::ceil((t - rule.phase_s) / rule.interval_s);
  return rule.phase_s + k * rule.interval_s;
}

double BackoffShareOf(std::uint64_t name_hash) {
  // A finalizer first: in an FNV-1a hash, names such as meter-1, meter-2
  // that differ only in their last characters differ little in the high bits.
  std::uint64_t h = name_hash;
  h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
  h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

bool StartedOnTime(double slot, double start) { return start - slot <= kOnTimeS; }

double SlotAfterClockStep(const ScheduleRule& rule, double slot, double planned_at, double now) {
  if (now >= planned_at) {
    return slot;
  }
  return GridSlotAfter(rule, now + (slot - planned_at));
}

NextPoll AfterPoll(const ScheduleRule& rule, const BackoffState& before, const PollTimes& times,
                   bool succeeded) {
  NextPoll next;
  next.state = before;
  next.on_time = StartedOnTime(times.slot, times.start);
  next.probe = before.level > 0;
  // From the poll's end, never its start: a late poll that ran past a slot
  // would otherwise be followed at once by that slot. A poll that ended
  // more than half an interval before its own slot saw the wall clock
  // stepped back (a slewed clock is off by far less): the grid from its
  // end, not an interval after a slot that now lies ahead.
  const bool stepped_back = times.end < times.slot - rule.interval_s / 2;
  const double from =
      stepped_back ? times.end : std::max(times.slot + rule.interval_s / 2, times.end);
  const double on_grid = GridSlotAfter(rule, from);
  if (succeeded) {
    next.recovered = before.level > 0;
    next.state = BackoffState{0, 0, true};
    next.slot = on_grid;
    return next;
  }
  ++next.state.consecutive_failures;
  if (next.state.consecutive_failures < rule.backoff_after) {
    next.slot = on_grid;
    return next;
  }
  ++next.state.level;
  next.entered_backoff = next.state.level == 1;
  next.state.online = false;
  const double doubled =
      rule.interval_s * std::ldexp(1.0, static_cast<int>(std::min(next.state.level, 30U)));
  const double shortened = std::min(doubled, rule.backoff_max_s) * (1.0 - rule.backoff_share / 2);
  next.backoff_s = std::max(shortened, rule.interval_s);
  next.slot = GridSlotAfter(rule, times.end + next.backoff_s);
  return next;
}

}  // namespace dravik::daemon
