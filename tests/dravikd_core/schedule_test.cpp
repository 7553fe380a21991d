// The next slot and the backoff of a device, as a table of polls: the rule
// before, the poll, and everything the rule makes of it.
#include "dravikd/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "dravikd/fleet.h"

namespace dravik::daemon {
namespace {

// Every 1 s at phase 0.25 s; back off after 3 failed polls, at most 8 s.
constexpr ScheduleRule kRule{1.0, 0.25, 3, 8.0};

// The rows of the table fill this by position, so the order of the fields is part of the table:
// moving or adding one shifts the numbers and flags of each row after it, and many such shifts
// still compile.
struct Case {
  std::string what;
  ScheduleRule rule;
  // In order: failures in a row, backoff level, online. The level stays 0 until the failures reach
  // the rule's threshold, then grows by one with each failed poll: at a threshold of 3 the third
  // failure gives {3, 1, false} and the fourth {4, 2, false}. A good poll puts it back to {0, 0,
  // true}.
  BackoffState before;
  // In order: the slot the poll was due at, its start and its end, in seconds. Lateness is the
  // start against the slot; the next slot is counted from the end.
  PollTimes times;
  bool succeeded;
  // What the rule makes of it.
  BackoffState after;
  // The first grid slot at or after the poll's end plus the backoff, and later than the slot just
  // polled. For the third failure: 12.75 + 2.0 = 14.75, and the grid of whole seconds plus 0.25
  // gives 15.25.
  double slot;
  // The wait before it is rounded up to the grid, so the slot may lie further off than this. It is
  // 0 while the level is 0.
  double backoff_s;
  // Only a late start clears it: a start before the slot, as after a clock stepped back, still
  // counts as on time.
  bool on_time;
  // True when the level before the poll was above 0, whether the poll then succeeds or fails.
  bool probe;
  // True only for the failure that takes the level from 0 to 1; later failures raise the level
  // without setting it again.
  bool entered_backoff;
  // Needs a good poll from a level above 0. A device that was offline at level 0, as before its
  // first good poll, comes online without it.
  bool recovered;
};

// Built once, at the first call, and kept until the program ends, so the returned reference stays
// valid for the loop that walks it.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a good poll on time: the next slot on the grid",
       kRule,
       {0, 0, true},
       {10.25, 10.26, 10.30},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"the first good poll brings the device online",
       kRule,
       {0, 0, false},
       {10.25, 10.25, 10.26},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"started just inside the bound of lateness: on time",
       kRule,
       {0, 0, true},
       {10.25, 10.25 + kOnTimeS - 0.001, 10.31},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"started just past the bound: an overrun",
       kRule,
       {0, 0, true},
       {10.25, 10.31, 10.35},
       true,
       {0, 0, true},
       11.25,
       0,
       false,
       false,
       false,
       false},
      {"a poll that started early still skips to the next slot, not the same one",
       kRule,
       {0, 0, true},
       {10.25, 10.20, 10.21},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"a late poll that ran past two slots: the next slot after its end, no burst",
       kRule,
       {0, 0, true},
       {10.25, 12.20, 13.30},
       true,
       {0, 0, true},
       14.25,
       0,
       false,
       false,
       false,
       false},
      {"a poll that ended right on a slot takes that slot",
       kRule,
       {0, 0, true},
       {10.25, 10.27, 11.25},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"the first failure: no backoff yet, the device stays online",
       kRule,
       {0, 0, true},
       {10.25, 10.25, 10.75},
       false,
       {1, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"the second failure: still no backoff",
       kRule,
       {1, 0, true},
       {11.25, 11.25, 11.75},
       false,
       {2, 0, true},
       12.25,
       0,
       true,
       false,
       false,
       false},
      {"the third failure starts the backoff: 2 s, offline",
       kRule,
       {2, 0, true},
       {12.25, 12.25, 12.75},
       false,
       {3, 1, false},
       15.25,
       2.0,
       true,
       false,
       true,
       false},
      {"a failed probe doubles the wait",
       kRule,
       {3, 1, false},
       {15.25, 15.25, 15.75},
       false,
       {4, 2, false},
       20.25,
       4.0,
       true,
       true,
       false,
       false},
      {"and again",
       kRule,
       {4, 2, false},
       {20.25, 20.25, 20.75},
       false,
       {5, 3, false},
       29.25,
       8.0,
       true,
       true,
       false,
       false},
      {"the wait stops growing at the cap",
       kRule,
       {5, 3, false},
       {29.25, 29.25, 29.75},
       false,
       {6, 4, false},
       38.25,
       8.0,
       true,
       true,
       false,
       false},
      {"deep in the backoff the cap still holds",
       kRule,
       {40, 37, false},
       {29.25, 29.25, 29.75},
       false,
       {41, 38, false},
       38.25,
       8.0,
       true,
       true,
       false,
       false},
      {"a cap below the interval waits one interval",
       {1.0, 0.25, 3, 0.5},
       {2, 0, true},
       {12.25, 12.25, 12.75},
       false,
       {3, 1, false},
       14.25,
       1.0,
       true,
       false,
       true,
       false},
      {"backing off after one failure",
       {1.0, 0.25, 1, 8.0},
       {0, 0, true},
       {10.25, 10.25, 10.75},
       false,
       {1, 1, false},
       13.25,
       2.0,
       true,
       false,
       true,
       false},
      {"a good probe ends the backoff at once, back on the grid",
       kRule,
       {6, 4, false},
       {38.25, 38.25, 38.30},
       true,
       {0, 0, true},
       39.25,
       0,
       true,
       true,
       false,
       true},
      {"the wall clock stepped forward an hour during the wait: one overrun, then the grid after "
       "the poll's end",
       kRule,
       {0, 0, true},
       {10.25, 3610.26, 3610.30},
       true,
       {0, 0, true},
       3611.25,
       0,
       false,
       false,
       false,
       false},
      {"the wall clock stepped back an hour during the wait: the next slot after the poll's end, "
       "not an hour away",
       kRule,
       {0, 0, true},
       {10.25, -3589.74, -3589.70},
       true,
       {0, 0, true},
       -3588.75,
       0,
       true,
       false,
       false,
       false},
      {"stepped back while backing off: the backoff is counted from the poll's end",
       kRule,
       {2, 0, true},
       {12.25, -3587.75, -3587.25},
       false,
       {3, 1, false},
       -3584.75,
       2.0,
       true,
       false,
       true,
       false},
      {"a slewed wall clock a little behind at the end of the wait: the next slot, not the same",
       kRule,
       {0, 0, true},
       {10.25, 10.2495, 10.2498},
       true,
       {0, 0, true},
       11.25,
       0,
       true,
       false,
       false,
       false},
      {"a good poll resets a count of failures below the backoff",
       kRule,
       {2, 0, true},
       {12.25, 12.25, 12.30},
       true,
       {0, 0, true},
       13.25,
       0,
       true,
       false,
       false,
       false},
  };
  return cases;
}

TEST(Schedule, EachPollOfTheTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    // Each row is judged alone, from its own state before, so rows can be added or reordered
    // freely; carrying state from poll to poll is left to the chained test below.
    const NextPoll next = AfterPoll(c.rule, c.before, c.times, c.succeeded);
    EXPECT_EQ(next.state.consecutive_failures, c.after.consecutive_failures);
    EXPECT_EQ(next.state.level, c.after.level);
    EXPECT_EQ(next.state.online, c.after.online);
    EXPECT_DOUBLE_EQ(next.slot, c.slot);
    EXPECT_DOUBLE_EQ(next.backoff_s, c.backoff_s);
    EXPECT_EQ(next.on_time, c.on_time);
    EXPECT_EQ(next.probe, c.probe);
    EXPECT_EQ(next.entered_backoff, c.entered_backoff);
    EXPECT_EQ(next.recovered, c.recovered);
  }
}

TEST(Schedule, GridSlots) {
  struct Slot {
    double t;
    double expected;
  };
  // A time right on a slot gives that slot (0.25 stays 0.25), anything past it the next one (0.26
  // gives 1.25). Rounding goes up for negative times too, -0.8 to -0.75, and the quarter second
  // must survive at a magnitude of 1e9.
  for (const Slot& s : {Slot{0.0, 0.25}, Slot{0.25, 0.25}, Slot{0.26, 1.25}, Slot{-0.8, -0.75},
                        Slot{1e9 + 0.3, 1e9 + 1.25}}) {
    SCOPED_TRACE(s.t);
    EXPECT_DOUBLE_EQ(GridSlotAfter(kRule, s.t), s.expected);
  }
}

TEST(Schedule, ASlotPlannedBeforeAStepOfTheWallClock) {
  struct Step {
    const char* what;
    double slot;
    double planned_at;
    double now;
    double expected;
  };
  // Only a clock that reads earlier than when the slot was planned moves the slot. It then keeps
  // the distance it was planned with: 11.25 - 10.30 = 0.95, and -3589.70 + 0.95 = -3588.75. Left
  // at 11.25, the device would go unpolled for about an hour. After a forward step the old slot is
  // already past, so it needs no change.
  for (const Step& s : {
           Step{"no step: the slot as planned", 11.25, 10.30, 10.80, 11.25},
           Step{"the slot has come", 11.25, 10.30, 11.30, 11.25},
           Step{"stepped forward: the slot is due at once, as planned", 11.25, 10.30, 3610.8,
                11.25},
           Step{"stepped back an hour: the slot keeps its distance from now", 11.25, 10.30,
                -3589.70, -3588.75},
           Step{"stepped back during a backoff of 8 s: still 8 s away, on the grid", 18.25, 10.25,
                -3589.75, -3581.75},
       }) {
    SCOPED_TRACE(s.what);
    EXPECT_DOUBLE_EQ(SlotAfterClockStep(kRule, s.slot, s.planned_at, s.now), s.expected);
  }
}

// A device that fails for ten polls and comes back: the rows above chained,
// as a line would run them, so that no state is lost between polls.
TEST(Schedule, AFailingDeviceIsProbedEverMoreRarelyUpToTheCapAndComesBack) {
  BackoffState state{0, 0, true};
  double slot = 10.25;
  std::vector<double> waits;
  for (int i = 0; i < 10; ++i) {
    // Each poll starts on its slot and fails half a second later, as after a timeout; that half
    // second counts towards the waits below.
    const NextPoll next = AfterPoll(kRule, state, PollTimes{slot, slot, slot + 0.5}, false);
    waits.push_back(next.slot - slot);
    state = next.state;
    slot = next.slot;
  }
  // Measured from slot to slot, so each is the backoff plus the 0.5 s of the poll, rounded up to
  // the grid: 2.5 gives 3, 4.5 gives 5, and 8.5 gives 9 from the cap on. The first two failures
  // stay below the threshold and wait one interval. Comparing doubles exactly works here because
  // these slots are multiples of 0.25.
  EXPECT_EQ(waits, (std::vector<double>{1, 1, 3, 5, 9, 9, 9, 9, 9, 9}));
  const NextPoll back = AfterPoll(kRule, state, PollTimes{slot, slot, slot + 0.05}, true);
  EXPECT_TRUE(back.recovered);
  EXPECT_EQ(back.slot - slot, 1.0);
  // Starts from the state the good poll left. Were the ten failures still counted in it, this
  // single one would be past the threshold and back off at once.
  const NextPoll again =
      AfterPoll(kRule, back.state, PollTimes{back.slot, back.slot, back.slot + 0.5}, false);
  EXPECT_EQ(again.state.level, 0U);  // one failure after a recovery is no backoff
  EXPECT_EQ(again.slot - back.slot, 1.0);
}

// The backoff of each level with a device's share: shortened by up to a
// half, never below one interval, never above the cap.
TEST(Schedule, TheBackoffShortenedByTheDevicesShare) {
  struct Row {
    const char* what;
    double interval_s;
    double max_s;
    double share;
    // The failed poll raises this by one before the wait is computed: 0 gives interval x 2, while
    // 9 gives x 1024, far beyond the cap.
    unsigned level_before;
    double backoff_s;
  };
  // The share takes off up to half of the capped backoff: 2.0 x (1 - 0.5 / 2) = 1.5, and 60 x (1 -
  // 0.999 / 2) = 30.03. The floor of one interval has the last word, so a cap of 5 s with an
  // interval of 10 s still waits 10 s.
  for (const Row& r : {
           Row{"no share: interval x 2", 1.0, 60.0, 0.0, 0, 2.0},
           Row{"a half share: three quarters of it", 1.0, 60.0, 0.5, 0, 1.5},
           Row{"the largest share: just above one interval", 1.0, 60.0, 0.999, 0, 1.001},
           Row{"at the cap, no share: the cap", 1.0, 60.0, 0.0, 9, 60.0},
           Row{"at the cap, a half share", 1.0, 60.0, 0.5, 9, 45.0},
           Row{"at the cap, the largest share: just above half of it", 1.0, 60.0, 0.999, 9, 30.03},
           Row{"never below one interval", 10.0, 60.0, 0.999, 0, 10.01},
           Row{"a cap below the interval: one interval", 10.0, 5.0, 0.9, 3, 10.0},
       }) {
    SCOPED_TRACE(r.what);
    // With a threshold of 1 a single failure is enough to back off, so each row needs just one
    // poll.
    const ScheduleRule rule{r.interval_s, 0.0, 1, r.max_s, r.share};
    const NextPoll next =
        AfterPoll(rule, BackoffState{1, r.level_before, false}, PollTimes{100, 100, 100.5}, false);
    EXPECT_NEAR(next.backoff_s, r.backoff_s, 1e-9);
    // The share shortens the wait, but the slot stays on the device's grid: 100.5 + 1.5 = 102 is a
    // slot itself, while 100.5 + 1.001 is rounded up to 102.
    EXPECT_EQ(next.slot, GridSlotAfter(rule, 100.5 + next.backoff_s));
  }
}

// A thousand devices of a line that went down together, polled every
// second: once at the cap their probes spread over half of it, instead of
// landing in the same second.
TEST(Schedule, DevicesThatFailedTogetherDoNotProbeTogether) {
  const ScheduleRule base{1.0, 0.0, 3, 60.0};
  // Index 0 stays empty and 31 is the last one used: the backoff lies above 30 s and at most at 60
  // s, and with the 0.5 s of the poll rounded up to whole seconds the wait is 31 to 61 s.
  std::array<int, 32> probes_by_second{};  // by the wait's second beyond 30 s
  std::array<int, 10> shares_by_tenth{};
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "meter-" + std::to_string(i);
    ScheduleRule rule = base;
    rule.backoff_share = BackoffShareOf(NameHash(name));
    // Both bounds must hold before the share is used as an index below: a share of 1.0 would give
    // tenth 10, past the end of the array.
    ASSERT_GE(rule.backoff_share, 0.0);
    ASSERT_LT(rule.backoff_share, 1.0);
    EXPECT_EQ(rule.backoff_share, BackoffShareOf(NameHash(name)));  // the same at every start
    ++shares_by_tenth.at(static_cast<std::size_t>(rule.backoff_share * 10));
    // All devices start from the same state and slot, so only the share taken from the name can
    // move their probes apart.
    BackoffState state{0, 0, true};
    double slot = 1000.0;
    // The third failure gives level 1, so the eighth gives level 6, where 64 s is cut to the cap
    // of 60 s; twelve polls leave the device past that point whatever its share.
    for (int poll = 0; poll < 12; ++poll) {  // well into the cap
      const NextPoll next = AfterPoll(rule, state, PollTimes{slot, slot, slot + 0.5}, false);
      state = next.state;
      slot = next.slot;
    }
    const NextPoll at_cap = AfterPoll(rule, state, PollTimes{slot, slot, slot + 0.5}, false);
    const double wait = at_cap.slot - slot;
    ASSERT_GE(wait, 30.0);
    ASSERT_LE(wait, 61.0);
    ++probes_by_second.at(static_cast<std::size_t>(wait - 30.0));
  }
  // No second of the spread carries more than a few times its even share.
  EXPECT_LE(*std::max_element(probes_by_second.begin(), probes_by_second.end()), 80);
  // An even spread would put 100 names in each tenth. The names and the hash are fixed, so the
  // counts don't vary from run to run.
  for (const int n : shares_by_tenth) {
    EXPECT_GT(n, 60);
    EXPECT_LT(n, 140);
  }
}

// The automatic phase: on the loop's tick when the interval is a multiple of
// it (every slot then on a wake-up of the loop), else on whole milliseconds;
// always below the interval.
TEST(Schedule, AutomaticPhasesLieOnTheLoopsTick) {
  // The phases expected below are worked out for a tick of 2 ms; with another tick they would have
  // to be computed anew, so the build stops here first.
  static_assert(kPhaseGridMs == 2);
  struct Phase {
    std::uint64_t hash;
    int interval_ms;
    int expected_ms;
  };
  // With an even interval the hash picks one of interval / 2 ticks: 1234567 % 500 = 67, which is
  // 134 ms. With an odd one it picks a millisecond: 1000 % 1001 = 1000. An interval of 0 has to
  // give 0 rather than divide by it, and the largest hash must not turn negative on its way to an
  // int.
  for (const Phase& p :
       {Phase{0, 1000, 0}, Phase{1, 1000, 2}, Phase{499, 1000, 998}, Phase{500, 1000, 0},
        Phase{1234567, 1000, 134}, Phase{7, 2, 0}, Phase{1000, 1001, 1000}, Phase{1001, 1001, 0},
        Phase{5, 3, 2}, Phase{5, 1, 0}, Phase{5, 0, 0}, Phase{~0ULL, 60000, 43230}}) {
    SCOPED_TRACE(std::to_string(p.hash) + " " + std::to_string(p.interval_ms));
    EXPECT_EQ(AutoPhaseMs(p.hash, p.interval_ms), p.expected_ms);
  }
  // Only even intervals belong in this list, since an odd one may get an odd phase and fail the
  // last check.
  for (const int interval_ms : {2, 1000, 1500, 60000}) {
    for (std::uint64_t hash = 0; hash < 3000; hash += 7) {
      // The product wraps around, which is well defined for unsigned numbers, and so tries hashes
      // across the 64-bit range instead of only small ones.
      const int phase = AutoPhaseMs(hash * 0x9e3779b97f4a7c15ULL, interval_ms);
      ASSERT_GE(phase, 0);
      ASSERT_LT(phase, interval_ms);
      ASSERT_EQ(phase % kPhaseGridMs, 0) << interval_ms;
    }
  }
}

}  // namespace
}  // namespace dravik::daemon
