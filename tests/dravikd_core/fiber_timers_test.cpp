// The loop's timers: whatever ends a wait or a sleep before its deadline
// takes its timer with it, so that no timer of a wait that is over wakes
// the loop later for nothing; and an answer that comes together with its
// timeout is the answer, on a watched descriptor and on one that is not.
#include "dravikd/fiber_loop.h"
#include "tests/dravikd_core/daemon_test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dravik::daemon {
namespace {

using test_support::Flag;

constexpr std::size_t kStack = std::size_t{64} * 1024;
constexpr std::int64_t kWaitUs = 400000;  // the bound of the wait that ends early

// What ends the fiber's first wait, before its deadline or at it.
enum class Ends {
  kAnswerOnWatched,    // input on a descriptor the loop watches
  kAnswerOnUnwatched,  // input on one it does not (a wait of its own in epoll)
  kWakeInSleep,        // a Wake from another thread during SleepUntil
  kWakeBetweenSteps,   // a Wake of a fiber between two steps
  kDeadline,           // nothing: the deadline
};

struct Case {
  std::string name;
  Ends ends;
  bool early;  // ended before its deadline
};

struct Seen {
  bool ended_early = false;
  std::size_t timers_after = 99;  // queued once the wait had ended
  std::uint64_t idle_wakes = 99;  // of the loop during the sleep that follows
  bool slept_full = false;        // that sleep lasted to its own deadline
};

// The fiber waits (as `c` says), then sleeps past the first wait's
// deadline: the loop must wake for that sleep only.
Seen WaitThenSleep(const Case& c) {
  FiberLoop loop;
  std::string error;
  EXPECT_TRUE(loop.Start(&error)) << error;
  int pair[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  Seen seen;
  Flag waiting;
  auto after_wait = [&](std::int64_t began) {
    seen.ended_early = g_get_monotonic_time() < began + kWaitUs;
    seen.timers_after = loop.timers_queued();
    const std::uint64_t idle_before = loop.idle_wakes();
    loop.SleepUntil(began + 2 * kWaitUs);
    seen.idle_wakes = loop.idle_wakes() - idle_before;
    seen.slept_full = g_get_monotonic_time() >= began + 2 * kWaitUs;
  };
  int steps = 0;
  std::int64_t began = 0;
  Fiber stepper(&loop, Fiber::InSteps{}, [&]() -> std::int64_t {
    if (++steps == 1) {
      began = g_get_monotonic_time();
      waiting.Set();
      return began + kWaitUs;
    }
    after_wait(began);
    return Fiber::kEnded;
  });
  Fiber body(&loop, [&] {
    const std::int64_t start = g_get_monotonic_time();
    switch (c.ends) {
      case Ends::kAnswerOnWatched:
        EXPECT_TRUE(loop.Watch(pair[0]));
        loop.ReadEmpty(pair[0]);
        waiting.Set();
        EXPECT_EQ(loop.WaitReady(pair[0], POLLIN, start + kWaitUs), 1);
        loop.Unwatch(pair[0]);
        break;
      case Ends::kAnswerOnUnwatched:
        waiting.Set();
        EXPECT_EQ(loop.WaitReady(pair[0], POLLIN, start + kWaitUs), 1);
        break;
      case Ends::kDeadline:
        EXPECT_EQ(loop.WaitReady(pair[0], POLLIN, start + kWaitUs), 0);
        break;
      default:  // kWakeInSleep
        waiting.Set();
        loop.SleepUntil(start + kWaitUs);
        break;
    }
    after_wait(start);
  });
  Fiber* fiber = c.ends == Ends::kWakeBetweenSteps ? &stepper : &body;
  EXPECT_TRUE(loop.Spawn(fiber, kStack, &error)) << error;
  if (c.ends != Ends::kDeadline) {
    // Said on the loop's thread just before the fiber parks: whatever comes
    // now is taken by the loop once it has parked.
    EXPECT_TRUE(waiting.WaitFor(std::chrono::seconds(5)));
    if (c.ends == Ends::kAnswerOnWatched || c.ends == Ends::kAnswerOnUnwatched) {
      EXPECT_EQ(write(pair[1], "x", 1), 1);
    } else {
      loop.Wake(fiber);
    }
  }
  fiber->Join();
  close(pair[0]);
  close(pair[1]);
  return seen;
}

TEST(FiberTimers, AWaitOrSleepEndedBeforeItsDeadlineLeavesNoTimerToWakeTheLoopLater) {
  const std::vector<Case> cases = {
      {"an answer on a watched descriptor", Ends::kAnswerOnWatched, true},
      {"an answer on an unwatched descriptor", Ends::kAnswerOnUnwatched, true},
      {"a wake during a sleep", Ends::kWakeInSleep, true},
      {"a wake between two steps", Ends::kWakeBetweenSteps, true},
      {"the deadline", Ends::kDeadline, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = WaitThenSleep(c);
    EXPECT_EQ(seen.ended_early, c.early);
    EXPECT_EQ(seen.timers_after, 0U);  // the fiber's own timer went with its wait
    EXPECT_EQ(seen.idle_wakes, 0U);    // the old deadline passed without a wake-up
    EXPECT_TRUE(seen.slept_full);      // and did not end the sleep after it
  }
}

// A wake-up that finds an answer come and its wait's deadline passed (the
// loop held past both, as on a busy machine) hands the answer over, on a
// watched descriptor as on one the loop does not watch.
TEST(FiberTimers, AnAnswerThatComesTogetherWithItsTimeoutIsTheAnswer) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    FiberLoop loop;
    std::string error;
    ASSERT_TRUE(loop.Start(&error)) << error;
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const std::int64_t deadline = g_get_monotonic_time() + 200000;
    Flag waits;
    Flag holding;
    std::atomic<bool> written{false};
    int got = -1;
    Fiber reader(&loop, [&] {
      if (watched) {
        EXPECT_TRUE(loop.Watch(pair[0]));
        loop.ReadEmpty(pair[0]);
      }
      waits.Set();
      got = loop.WaitReady(pair[0], POLLIN, deadline);
      if (watched) {
        loop.Unwatch(pair[0]);
      }
    });
    Fiber holder(&loop, [&] {
      holding.Set();
      test_support::HoldTheLoopPast(written, deadline);
    });
    ASSERT_TRUE(loop.Spawn(&reader, kStack, &error)) << error;
    ASSERT_TRUE(waits.WaitFor(std::chrono::seconds(5)));
    ASSERT_TRUE(loop.Spawn(&holder, kStack, &error)) << error;
    ASSERT_TRUE(holding.WaitFor(std::chrono::seconds(5)));
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    written = true;
    holder.Join();
    reader.Join();
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(got, 1);
  }
}

}  // namespace
}  // namespace dravik::daemon
