// Fibers in steps and their loop's stack pool: a step holds a stack only
// while it runs, the pool keeps its bound (a step due when every stack is
// in use waits for one, counted), reuses its stacks, gives the pages of the
// free stacks above its warm mark back, and refuses a stack given back
// twice; each fiber keeps its rounding mode from one step to the next.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravikd/fiber_loop.h"
#include "dravikd/stack_pool.h"
#include "tests/dravikd_core/daemon_test_support.h"

namespace dravik::daemon {
namespace {

using test_support::Control;
using test_support::FpControl;

constexpr std::size_t kStack = std::size_t{64} * 1024;

std::size_t Page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Pages of the stack's usable part resident in memory.
std::size_t Resident(const StackPool::Stack& s) {
  std::vector<unsigned char> pages(s.usable / Page());
  if (mincore(s.low(), s.usable, pages.data()) != 0) {
    ADD_FAILURE() << "mincore: " << std::strerror(errno);
    return 0;
  }
  std::size_t n = 0;
  for (const unsigned char p : pages) {
    n += p & 1U;
  }
  return n;
}

// Until `done` holds (at most 10 s).
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(StackPool, KeepsItsBoundAndReusesWhatWasGivenBack) {
  StackPool pool(kStack, 2, 2);
  StackPool::Stack* a = pool.Take();
  StackPool::Stack* b = pool.Take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.Take(), nullptr);  // the bound
  EXPECT_EQ(pool.counters().mapped, 2U);
  pool.Give(a);
  EXPECT_EQ(pool.Take(), a);  // reused, not mapped anew
  EXPECT_EQ(pool.counters().mapped, 2U);
  EXPECT_EQ(pool.counters().in_use, 2U);
  EXPECT_EQ(a->usable, kStack);
  // A guard page below the usable part.
  EXPECT_EQ(static_cast<char*>(a->low()) - static_cast<char*>(a->base),
            static_cast<std::ptrdiff_t>(Page()));
  pool.Give(a);
  pool.Give(b);
}

// Stacks given back beyond the warm mark give their touched pages back to
// the system; the warm ones keep theirs, and are taken first.
TEST(StackPool, FreeStacksAboveTheWarmMarkGiveTheirPagesBack) {
  StackPool pool(kStack, 4, 1);
  std::vector<StackPool::Stack*> taken;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(pool.Take());
    ASSERT_NE(taken.back(), nullptr);
    std::memset(taken.back()->low(), 0x5a, taken.back()->usable);  // every page touched
    EXPECT_EQ(Resident(*taken.back()), kStack / Page());
  }
  EXPECT_EQ(pool.counters().peak_in_use, 4U);
  for (StackPool::Stack* s : taken) {
    pool.Give(s);
  }
  const StackPool::Counters c = pool.counters();
  EXPECT_EQ(c.in_use, 0U);
  EXPECT_EQ(c.warm, 1U);
  EXPECT_EQ(c.cold, 3U);
  EXPECT_EQ(c.given_back, 3U);
  EXPECT_EQ(Resident(*taken[0]), kStack / Page());  // the first given back stays warm
  for (std::size_t i = 1; i < taken.size(); ++i) {
    EXPECT_EQ(Resident(*taken[i]), 0U) << "stack " << i << " kept its pages";
  }
  EXPECT_EQ(pool.Take(), taken[0]);  // warm first
}

TEST(StackPoolDeathTest, AStackGivenBackTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StackPool pool(kStack, 2, 2);
        StackPool::Stack* s = pool.Take();
        pool.Give(s);
        pool.Give(s);
      },
      "given back to its pool twice");
}

// A step waits for a socket on a pipe the test writes to.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] int read_end() const { return fds_[0]; }
  void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// One stack for two fibers: B's step, due while A's holds the stack in a
// wait for a socket, waits (counted) and runs once A's step has given the
// stack back; a Wake of B meanwhile does not run it twice. Between steps
// no stack is in use.
TEST(FiberSteps, AStepDueWhenEveryStackIsInUseWaitsForOneAndThenRuns) {
  FiberLoop loop(kStack, 1, 1);
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Pipe pipe;
  std::atomic<bool> a_waits{false};
  std::atomic<bool> a_done{false};
  std::atomic<int> b_steps{0};
  std::atomic<bool> b_saw_a_done{false};
  std::atomic<bool> end{false};
  Fiber a(&loop, [&] {
    a_waits = true;
    loop.WaitReady(pipe.read_end(), POLLIN,
                   g_get_monotonic_time() + std::int64_t{10} * G_USEC_PER_SEC);
    a_done = true;
  });
  Fiber b(&loop, Fiber::InSteps{}, [&]() -> std::int64_t {
    b_saw_a_done = a_done.load();
    ++b_steps;
    return end.load() ? Fiber::kEnded : Fiber::kNoStep;
  });
  ASSERT_TRUE(loop.Spawn(&a, kStack, &error)) << error;
  ASSERT_TRUE(Eventually([&] { return a_waits.load(); }));
  ASSERT_TRUE(loop.Spawn(&b, kStack, &error)) << error;
  EXPECT_TRUE(Eventually([&] { return loop.stack_waits() == 1; }));  // on: A must end
  loop.Wake(&b);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b_steps.load(), 0) << "B ran without a stack of its own";
  EXPECT_EQ(loop.stack_counters().mapped, 1U);
  pipe.Write();
  a.Join();
  ASSERT_TRUE(Eventually([&] { return b_steps.load() == 1; }));
  EXPECT_TRUE(b_saw_a_done.load());
  ASSERT_TRUE(Eventually([&] { return loop.stack_counters().in_use == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(b_steps.load(), 1) << "the Wake while B waited for a stack ran it twice";
  EXPECT_EQ(loop.stack_counters().mapped, 1U);
  EXPECT_EQ(loop.stack_waits(), 1U);
  end = true;
  loop.Wake(&b);
  b.Join();
  EXPECT_EQ(b_steps.load(), 2);
}

// Many steps of many fibers, each due a millisecond after the last: the
// pool maps only as many stacks as were in use at once, and between the
// steps none is in use.
TEST(FiberSteps, StepsReuseThePoolsStacksAndHoldNoneBetweenThem) {
  FiberLoop loop(kStack, 64, 64);
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  constexpr int kFibers = 20;
  constexpr int kSteps = 30;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::atomic<int> steps{0};
  std::atomic<std::size_t> most_in_use{0};
  for (int i = 0; i < kFibers; ++i) {
    auto left = std::make_shared<int>(kSteps);
    fibers.push_back(std::make_unique<Fiber>(&loop, Fiber::InSteps{}, [&, left]() -> std::int64_t {
      ++steps;
      const std::size_t now = loop.stack_counters().in_use;
      std::size_t seen = most_in_use.load();
      while (now > seen && !most_in_use.compare_exchange_weak(seen, now)) {
      }
      return --*left == 0 ? Fiber::kEnded : g_get_monotonic_time() + 1000;
    }));
    ASSERT_TRUE(loop.Spawn(fibers.back().get(), kStack, &error)) << error;
  }
  for (auto& f : fibers) {
    f->Join();
  }
  EXPECT_EQ(steps.load(), kFibers * kSteps);
  const StackPool::Counters c = loop.stack_counters();
  EXPECT_EQ(c.in_use, 0U);
  // A step runs alone on the loop (none waits for a socket): one stack.
  EXPECT_EQ(most_in_use.load(), 1U);
  EXPECT_EQ(c.mapped, 1U);
  EXPECT_EQ(c.peak_in_use, 1U);
  EXPECT_EQ(loop.stack_waits(), 0U);
}

// Steps in flight at once take a stack each; once they have ended, the
// stacks above the warm mark have given their pages back.
TEST(FiberSteps, StacksFollowTheStepsInFlight) {
  FiberLoop loop(kStack, 8, 2);
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Pipe pipe;
  constexpr int kFibers = 6;
  std::atomic<int> waiting{0};
  std::vector<std::unique_ptr<Fiber>> fibers;
  for (int i = 0; i < kFibers; ++i) {
    // A descriptor each: one registration per descriptor with the loop.
    fibers.push_back(std::make_unique<Fiber>(&loop, [&, fd = dup(pipe.read_end())] {
      volatile char frame[16384];  // as deep as a poll goes
      std::memset(const_cast<char*>(frame), 1, sizeof(frame));
      ++waiting;
      loop.WaitReady(fd, POLLIN, g_get_monotonic_time() + std::int64_t{10} * G_USEC_PER_SEC);
      (void)frame[0];
      close(fd);
    }));
    ASSERT_TRUE(loop.Spawn(fibers.back().get(), kStack, &error)) << error;
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == kFibers; }));
  EXPECT_EQ(loop.stack_counters().in_use, static_cast<std::size_t>(kFibers));
  pipe.Write();  // readable for all of them: each step ends
  for (auto& f : fibers) {
    f->Join();
  }
  const StackPool::Counters c = loop.stack_counters();
  EXPECT_EQ(c.in_use, 0U);
  EXPECT_EQ(c.mapped, static_cast<std::size_t>(kFibers));
  EXPECT_EQ(c.warm, 2U);
  EXPECT_EQ(c.cold, static_cast<std::size_t>(kFibers - 2));
  EXPECT_EQ(c.given_back, static_cast<std::uint64_t>(kFibers - 2));
}

// A fiber that changes the rounding mode in one step finds it in the next,
// though the stack and the first frame are new; the fiber whose step runs
// in between keeps its own.
TEST(FiberSteps, AFibersRoundingModeLastsFromOneStepToTheNext) {
  FiberLoop loop(kStack, 1, 1);  // one stack: B's step runs on A's stack
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  const FpControl nearest = Control();
  FpControl a_set{};
  FpControl a_next{};
  FpControl b_seen{};
  std::atomic<int> a_steps{0};
  std::atomic<bool> b_done{false};
  Fiber a(&loop, Fiber::InSteps{}, [&]() -> std::int64_t {
    if (a_steps++ == 0) {
      std::fesetround(FE_UPWARD);
      a_set = Control();
      return Fiber::kNoStep;
    }
    a_next = Control();
    std::fesetround(FE_TONEAREST);
    return Fiber::kEnded;
  });
  Fiber b(&loop, [&] {
    b_seen = Control();
    b_done = true;
  });
  ASSERT_TRUE(loop.Spawn(&a, kStack, &error)) << error;
  ASSERT_TRUE(Eventually([&] { return a_steps.load() == 1 && loop.stack_counters().in_use == 0; }));
  ASSERT_TRUE(loop.Spawn(&b, kStack, &error)) << error;
  b.Join();
  loop.Wake(&a);
  a.Join();
  EXPECT_NE(a_set, nearest);
  EXPECT_EQ(a_next, a_set);
  EXPECT_EQ(b_seen, nearest);
  EXPECT_EQ(Control(), nearest);
}

TEST(FiberSteps, AFiberThatNeedsMoreStackThanTheLoopsIsRefused) {
  FiberLoop loop(kStack, 4, 1);
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Fiber f(&loop, [] {});
  EXPECT_FALSE(loop.Spawn(&f, 2 * kStack, &error));
  EXPECT_NE(error.find("stack"), std::string::npos) << error;
}

}  // namespace
}  // namespace dravik::daemon
