// The seam between a line and its engine: a thread or a fiber, the same
// contract. Waits end at their monotonic deadline or at a Wake, and a Wake
// that comes between a line's check and its sleep is not lost.
#include "dravikd/line_runner.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace dravik::daemon {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kStack = std::size_t{64} * 1024;

class LineRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string error;
    if (GetParam()) {
      ASSERT_TRUE(loop_.Start(&error)) << error;
    }
    runner_ = LineRunner::Make(GetParam() ? &loop_ : nullptr, "test");
  }
  // Runs `body` as the line and waits for it.
  void RunLine(const std::function<void(LineRunner&)>& body) {
    std::string error;
    ASSERT_TRUE(runner_->Start([&] { body(*runner_); }, kStack, &error)) << error;
    runner_->Join();
  }

  FiberLoop loop_;
  std::unique_ptr<LineRunner> runner_;
};

TEST_P(LineRunnerTest, AWaitEndsAtItsMonotonicDeadline) {
  std::int64_t deadline = 0;
  std::int64_t woke_at = 0;
  bool woken = true;
  RunLine([&](LineRunner& r) {
    deadline = g_get_monotonic_time() + 20000;
    woken = r.SleepUntil(deadline, r.wakes());
    woke_at = g_get_monotonic_time();
  });
  EXPECT_FALSE(woken);
  EXPECT_GE(woke_at, deadline);
  EXPECT_EQ(runner_->on_loop(), GetParam());
  EXPECT_EQ(runner_->waiter() != nullptr, GetParam());
}

TEST_P(LineRunnerTest, AWakeBetweenTheCheckAndTheSleepIsNotLost) {
  bool woken = false;
  RunLine([&](LineRunner& r) {
    const std::uint64_t seen = r.wakes();
    r.Wake();  // as if from another thread, after the line found no work
    woken = r.SleepUntil(kNever, seen);
  });
  EXPECT_TRUE(woken);
}

TEST_P(LineRunnerTest, AWakeFromAnotherThreadEndsAWaitWithoutDeadline) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> woken{false};
  std::string error;
  ASSERT_TRUE(runner_->Start(
      [&] {
        const std::uint64_t seen = runner_->wakes();
        sleeping = true;
        woken = runner_->SleepUntil(kNever, seen);
      },
      kStack, &error))
      << error;
  for (int i = 0; i < 1000 && !sleeping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner_->Wake();
  runner_->Join();
  EXPECT_TRUE(woken.load());
}

INSTANTIATE_TEST_SUITE_P(Engines, LineRunnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& engine) {
                           return engine.param ? std::string("Fiber") : std::string("Thread");
                         });

}  // namespace
}  // namespace dravik::daemon
