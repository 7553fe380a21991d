// The fiber loop: fibers that end while the batch that resumed them still
// holds them, and what a fiber may leave behind for the others.
#include "dravikd/fiber_loop.h"
#include "tests/dravikd_core/daemon_test_support.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace dravik::daemon {
namespace {

using test_support::Flag;

using test_support::Control;
using test_support::FpControl;

// A fiber in pages of its own: once destroyed its pages are made
// inaccessible, so that any later read of it faults with or without a
// sanitizer, instead of finding stale bytes that look right.
class GuardedFiber {
 public:
  GuardedFiber(FiberLoop* loop, std::function<void()> body)
      : bytes_((sizeof(Fiber) + Page() - 1) / Page() * Page()),
        memory_(mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    fiber_ = new (memory_) Fiber(loop, std::move(body));
  }
  ~GuardedFiber() {
    Free();
    munmap(memory_, bytes_);
  }
  GuardedFiber(const GuardedFiber&) = delete;
  GuardedFiber& operator=(const GuardedFiber&) = delete;

  [[nodiscard]] Fiber* get() const { return fiber_; }
  void Free() {
    if (fiber_ != nullptr) {
      fiber_->~Fiber();
      fiber_ = nullptr;
      mprotect(memory_, bytes_, PROT_NONE);
    }
  }

 private:
  static std::size_t Page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  std::size_t bytes_;
  void* memory_;
  Fiber* fiber_ = nullptr;
};

constexpr std::size_t kStack = std::size_t{64} * 1024;

TEST(FiberLoop, AFiberSpawnedAndWokenInOneBatchIsNotTouchedAfterItsOwnerFreedIt) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  // B holds the loop while A and C are spawned and A is woken, so that all
  // three requests land in one batch: A ends at once, then C runs and
  // holds the loop until A's owner has joined and freed A (or a bound).
  Flag b_runs;
  Flag b_go;
  Flag a_freed;
  std::atomic<bool> c_saw_a_freed{false};
  Fiber b(&loop, [&] {
    b_runs.Set();
    b_go.WaitFor(std::chrono::seconds(10));
  });
  ASSERT_TRUE(loop.Spawn(&b, kStack, &error)) << error;
  ASSERT_TRUE(b_runs.WaitFor(std::chrono::seconds(10)));
  GuardedFiber a(&loop, [] {});
  Fiber c(&loop, [&] { c_saw_a_freed = a_freed.WaitFor(std::chrono::milliseconds(300)); });
  ASSERT_TRUE(loop.Spawn(a.get(), kStack, &error)) << error;
  ASSERT_TRUE(loop.Spawn(&c, kStack, &error)) << error;
  loop.Wake(a.get());
  b_go.Set();
  b.Join();
  a.get()->Join();
  a.Free();  // the loop must not read A from here on
  a_freed.Set();
  c.Join();
  // A's owner heard of its end only once the batch had let go of it.
  EXPECT_FALSE(c_saw_a_freed.load());
  // The loop runs on: a fiber spawned and woken afterwards still works.
  Flag d_ran;
  Fiber d(&loop, [&] {
    loop.SleepUntil(std::numeric_limits<std::int64_t>::max());
    d_ran.Set();
  });
  ASSERT_TRUE(loop.Spawn(&d, kStack, &error)) << error;
  loop.Wake(&d);
  EXPECT_TRUE(d_ran.WaitFor(std::chrono::seconds(10)));
  d.Join();
}

// A fiber that changes the rounding mode keeps it across its parks, and
// the fiber that runs meanwhile, and the loop, keep theirs.
TEST(FiberLoop, EachFiberKeepsItsOwnRoundingMode) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  const FpControl nearest = Control();
  FpControl a_before{};
  FpControl a_after{};
  FpControl b_seen{};
  Flag a_set;
  Flag b_done;
  Fiber a(&loop, [&] {
    std::fesetround(FE_UPWARD);
    a_before = Control();
    a_set.Set();
    loop.SleepUntil(std::numeric_limits<std::int64_t>::max());
    a_after = Control();
    std::fesetround(FE_TONEAREST);
  });
  Fiber b(&loop, [&] {
    b_seen = Control();
    b_done.Set();
  });
  ASSERT_TRUE(loop.Spawn(&a, kStack, &error)) << error;
  ASSERT_TRUE(a_set.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(loop.Spawn(&b, kStack, &error)) << error;
  ASSERT_TRUE(b_done.WaitFor(std::chrono::seconds(10)));
  b.Join();
  loop.Wake(&a);
  a.Join();
  EXPECT_NE(a_before, nearest);  // the mode did change in A
  EXPECT_EQ(b_seen, nearest);
  EXPECT_EQ(a_after, a_before);
  EXPECT_EQ(Control(), nearest);
}

// A resume that holds the loop past kLongResumeUs is counted (and logged).
TEST(FiberLoop, AResumeThatHoldsTheLoopTooLongIsCounted) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Fiber slow(
      &loop,
      [] {
        // Blocks the loop's thread, as a blocking call inside a fiber would.
        std::this_thread::sleep_for(std::chrono::microseconds(FiberLoop::kLongResumeUs * 3 / 2));
      },
      "slow");
  ASSERT_TRUE(loop.Spawn(&slow, kStack, &error)) << error;
  slow.Join();
  EXPECT_EQ(loop.long_resumes(), 1U);
}

// A wake-up that finds a slot due and an answer come serves the slot first
// (its request goes out at the start of the tick), and the answer is still
// the answer, not a timeout, though the wait's deadline has passed too.
TEST(FiberLoop, ADueSlotGoesBeforeTheAnswersAndAnAnswerComeBeatsItsDueTimeout) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const std::int64_t deadline = g_get_monotonic_time() + 300000;
  std::mutex mutex;
  std::vector<std::string> order;  // the loop's thread writes, the test reads after the joins
  auto note = [&](const std::string& what) {
    const std::lock_guard lock(mutex);
    order.push_back(what);
  };
  Flag slept;
  Flag waits;
  Flag holding;
  std::atomic<bool> written{false};
  Fiber sleeper(&loop, [&] {
    slept.Set();
    loop.SleepUntil(deadline);
    note("slot");
  });
  Fiber reader(&loop, [&] {
    waits.Set();
    note(loop.WaitReady(pair[0], POLLIN, deadline) > 0 ? "answer" : "timeout");
  });
  // Holds the loop past both deadlines while the answer comes, as a loop
  // that ran late on a busy machine: the next wake-up finds both due.
  Fiber holder(&loop, [&] {
    holding.Set();
    test_support::HoldTheLoopPast(written, deadline);
  });
  ASSERT_TRUE(loop.Spawn(&sleeper, kStack, &error)) << error;
  ASSERT_TRUE(loop.Spawn(&reader, kStack, &error)) << error;
  ASSERT_TRUE(slept.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(waits.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(loop.Spawn(&holder, kStack, &error)) << error;
  ASSERT_TRUE(holding.WaitFor(std::chrono::seconds(5)));
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  written = true;
  holder.Join();
  sleeper.Join();
  reader.Join();
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"slot", "answer"}));
}

}  // namespace
}  // namespace dravik::daemon
