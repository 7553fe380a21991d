// The fiber loop's wake-ups (a table of cases) and its watched descriptors:
// a wait on one costs no registration, and the loop tells whether input has
// come since a read found the line empty, so that the clean-line read before
// a request can be skipped only when nothing can be there.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dravikd/fiber_loop.h"

namespace dravik::daemon {
namespace {

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kTick = 2000;
constexpr std::int64_t kGap = 700;

struct WakeCase {
  std::string what;
  std::int64_t last_wake;
  std::int64_t now;
  std::int64_t next_timer;
  LoopWake expected;
};

TEST(LoopWake, ATimerWakesAtItsDeadlineButNoSoonerThanTheGapSocketsAloneWaitForTheTick) {
  const std::vector<WakeCase> cases = {
      {"no timer: sockets from a tick after the last wake-up, no bound", 1000, 1100, kNone,
       {3000, kNone}},
      {"no timer, the tick already over: sockets at once", 1000, 5000, kNone, {5000, kNone}},
      {"a timer past the gap and before the tick: woken at it, to the microsecond", 1000, 1100,
       2345, {2345, 2345}},
      {"a timer inside the gap: at the end of the gap", 1000, 1100, 1200, {1700, 1700}},
      {"a timer already due, the gap over: at once", 1000, 4000, 3000, {4000, 4000}},
      {"a timer after the tick: sockets from the tick, then until the timer", 1000, 1100, 9000,
       {3000, 9000}},
      {"a timer exactly at the tick: one wake-up for both", 1000, 1100, 3000, {3000, 3000}},
  };
  for (const WakeCase& c : cases) {
    EXPECT_EQ(PlanWake(c.last_wake, c.now, c.next_timer, kTick, kGap), c.expected) << c.what;
  }
}

constexpr std::size_t kStack = std::size_t{64} * 1024;

// Runs `body` as a fiber on a loop of its own and waits for it to end.
void RunOnLoop(const std::function<void(FiberLoop&)>& body) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Fiber fiber(&loop, [&] { body(loop); });
  ASSERT_TRUE(loop.Spawn(&fiber, kStack, &error)) << error;
  fiber.Join();
}

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0); }
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  std::array<int, 2> fds{-1, -1};
};

// Reads until the line is empty, as the transport does, and says so.
void ReadAll(FiberLoop& loop, int fd) {
  std::array<char, 64> buffer{};
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  if (errno == EAGAIN) {
    loop.ReadEmpty(fd);
  }
}

// Sleeps the fiber long enough for the loop to take what is pending.
void LetTheLoopRun(FiberLoop& loop) { loop.SleepUntil(g_get_monotonic_time() + 20000); }

TEST(LoopWatch, InputAfterTheLineWasFoundEmptyIsToldAndOnlyThen) {
  SocketPair pair;
  RunOnLoop([&](FiberLoop& loop) {
    const int mine = pair.fds[0];
    ASSERT_TRUE(loop.Watch(mine));
    EXPECT_TRUE(loop.InputSince(mine)) << "nothing is known of a line just watched";
    ReadAll(loop, mine);
    LetTheLoopRun(loop);
    EXPECT_FALSE(loop.InputSince(mine)) << "the line was read empty and nothing came";
    // A late answer arrives while the line sleeps between two polls.
    ASSERT_EQ(write(pair.fds[1], "late", 4), 4);
    LetTheLoopRun(loop);
    EXPECT_TRUE(loop.InputSince(mine)) << "the late bytes must be drained before a request";
    // And the next poll: read empty, then an answer that comes while waiting.
    ReadAll(loop, mine);
    EXPECT_FALSE(loop.InputSince(mine));
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 5000000), 1);
    // A wait whose input came before it began (the event taken while no one
    // waited) returns at once rather than sleeping to its deadline.
    ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
    LetTheLoopRun(loop);
    const std::int64_t before = g_get_monotonic_time();
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, before + 5000000), 1);
    EXPECT_LT(g_get_monotonic_time() - before, 1000000);
    ReadAll(loop, mine);
    // Nothing comes: the wait ends at its deadline.
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 30000), 0);
    // The peer goes away: a hang-up is input (the drain finds the end).
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 5000000), 1);
    EXPECT_TRUE(loop.InputSince(mine));
    loop.Unwatch(mine);
  });
}

TEST(LoopWatch, ADescriptorClosedAndReusedStartsAsUnknown) {
  RunOnLoop([&](FiberLoop& loop) {
    SocketPair first;
    const int fd = first.fds[0];
    ASSERT_TRUE(loop.Watch(fd));
    ReadAll(loop, fd);
    EXPECT_FALSE(loop.InputSince(fd));
    loop.Unwatch(fd);
    close(first.fds[0]);
    first.fds[0] = -1;
    SocketPair second;  // takes the lowest free descriptor: most likely `fd` again
    ASSERT_TRUE(loop.Watch(second.fds[0]));
    EXPECT_TRUE(loop.InputSince(second.fds[0]));
    loop.Unwatch(second.fds[0]);
  });
}

TEST(LoopWatch, OffTheLoopsThreadNothingIsWatchedAndInputIsAlwaysPossible) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  SocketPair pair;
  EXPECT_FALSE(loop.Watch(pair.fds[0]));
  loop.ReadEmpty(pair.fds[0]);
  EXPECT_TRUE(loop.InputSince(pair.fds[0]));
}

}  // namespace
}  // namespace dravik::daemon
