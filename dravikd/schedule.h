// When a device is polled next, and how far a device that keeps failing
// backs off: the rule of the line's schedule as pure functions, so that
// each case can be stated as a row of a table.
//
// A device is due on its grid: phase + k * interval (epoch seconds). A poll
// that starts more than kOnTimeS after its slot is an overrun; whatever the
// poll's lateness, the next slot is the next one on the grid after the poll
// has ended and at least half an interval after the slot just served, so
// that missed slots never go out as a burst. After `backoff_after` failed
// polls in a row the device backs off: each further failure doubles the
// wait (interval * 2^level, at most backoff_max), shortened by a share of
// up to a half fixed per device (backoff_share), but never below one
// interval; the device is then only probed; one good poll ends the backoff.
// The share keeps devices that failed together (a switch that went down)
// from probing together for ever after: at the cap, their probes spread
// over half of it instead of landing in the same second.
//
// A step of the wall clock: waits are on the monotonic clock (a wait that
// has begun keeps its length), and the slots follow the wall clock's grid
// again at the next plan. Stepped forward, the next poll goes out at once,
// counted as an overrun, and the slot after it is on the grid after its end.
// Stepped back, a planned slot keeps its distance from now (the step does
// not add itself to the wait), and a poll that ended more than half an
// interval before its own slot is followed by the next slot after its end.
#pragma once

#include <cstdint>

namespace dravik::daemon {

// How late a poll may start and still be on time, seconds.
inline constexpr double kOnTimeS = 0.050;

// The grid of the automatic phases, milliseconds: the event loop's tick
// (FiberLoop::kTickUs), so that the slots of a fleet fall on the loop's
// wake-ups and one wake-up serves every slot of its tick and the answers
// that came since the last one, at no lateness. Slots a millisecond apart
// would cost a wake-up each (up to twice the wake-ups of the tick).
inline constexpr int kPhaseGridMs = 2;

struct ScheduleRule {
  double interval_s = 1.0;
  double phase_s = 0.0;
  unsigned backoff_after = 3;  // failed polls in a row before backing off
  double backoff_max_s = 60.0;
  double backoff_share = 0.0;  // [0, 1): how much of the half each backoff is shortened by
};

// A device's backoff share, from its name's NameHash: the same at every
// start, spread evenly over [0, 1) across names.
double BackoffShareOf(std::uint64_t name_hash);

// What a device's schedule remembers from one poll to the next.
struct BackoffState {
  unsigned consecutive_failures = 0;
  unsigned level = 0;  // 0: not backing off
  bool online = false;
};

// One poll as the schedule sees it: the slot it served, when it started
// and ended (epoch seconds) and whether every request succeeded.
struct PollTimes {
  double slot = 0.0;
  double start = 0.0;
  double end = 0.0;
};

struct NextPoll {
  BackoffState state;
  double slot = 0.0;             // the next slot
  double backoff_s = 0.0;        // the wait of the backoff, 0 when none
  bool on_time = false;          // the poll just done started on time
  bool probe = false;            // the poll just done was a probe of a backed-off device
  bool entered_backoff = false;  // this poll started the backoff
  bool recovered = false;        // this poll ended a backoff
};

// The automatic phase of a device whose name hashes to `name_hash`, ms:
// spread over the interval on the kPhaseGridMs grid when the interval is a
// multiple of it (every slot then lies on the grid), else on whole
// milliseconds.
int AutoPhaseMs(std::uint64_t name_hash, int interval_ms);

// The first slot at or after `t` on the grid of `rule`.
double GridSlotAfter(const ScheduleRule& rule, double t);

// Whether a poll that started at `start` for `slot` was on time.
bool StartedOnTime(double slot, double start);

// The slot to wait for at `now`: `slot` as planned at `planned_at`, moved
// back with the wall clock if it has been stepped back since.
double SlotAfterClockStep(const ScheduleRule& rule, double slot, double planned_at, double now);

// The schedule after a poll that `succeeded` (or failed) at `times`.
NextPoll AfterPoll(const ScheduleRule& rule, const BackoffState& before, const PollTimes& times,
                   bool succeeded);

}  // namespace dravik::daemon
