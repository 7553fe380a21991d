// The fiber loop: fibers that end while the batch that resumed them still
// holds them, and what a fiber may leave behind for the others.
#include "dravikd/fiber_loop.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace dravik::daemon {
namespace {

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

// A flag one thread sets and another waits for, with a bound.
class Flag {
 public:
  void Set() {
    {
      const std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

constexpr std::size_t kStack = 64 * 1024;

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

}  // namespace
}  // namespace dravik::daemon
