// The seam between a line and its engine: a thread or a fiber, the same
// contract. A line runs in steps; the next step begins at the time the last
// one asked for, or at a Wake, and a Wake is never lost: not between two
// steps, not during a step (while it runs or waits for a socket).
#include "dravikd/line_runner.h"

#include <poll.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravik::daemon {
namespace {

constexpr std::size_t kStack = std::size_t{64} * 1024;

// What the steps saw, for the test's thread.
class Steps {
 public:
  void Note(int step) {
    {
      const std::lock_guard lock(mutex_);
      seen_.push_back(step);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return seen_.size() >= count; });
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

// Until `fd` is readable or the deadline, the way a line's connection waits.
void WaitReadable(LineRunner& r, int fd, std::int64_t deadline_us) {
  if (r.waiter() != nullptr) {
    r.waiter()->WaitReady(fd, POLLIN, deadline_us);
    return;
  }
  pollfd one{fd, POLLIN, 0};
  poll(&one, 1, static_cast<int>((deadline_us - g_get_monotonic_time()) / 1000));
}

class LineRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string error;
    if (GetParam()) {
      ASSERT_TRUE(loop_.Start(&error)) << error;
    }
    runner_ = LineRunner::Make(GetParam() ? &loop_ : nullptr, "test");
  }
  // A line whose wake was lost never ends: the join has a bound.
  void Join() {
    std::atomic<bool> joined{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !joined.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!joined.load()) {
        std::fprintf(stderr, "the line did not end within 10 s: a wake was lost\n");
        std::_Exit(1);
      }
    });
    runner_->Join();
    joined = true;
    watchdog.join();
  }
  void Start(LineRunner::Step step) {
    std::string error;
    ASSERT_TRUE(runner_->Start(std::move(step), kStack, &error)) << error;
  }

  FiberLoop loop_;
  std::unique_ptr<LineRunner> runner_;
};

TEST_P(LineRunnerTest, TheNextStepBeginsAtTheMonotonicTimeTheLastAskedFor) {
  std::int64_t asked = 0;
  std::int64_t began = 0;
  int step = 0;
  Start([&]() -> std::int64_t {
    if (step++ == 0) {
      asked = g_get_monotonic_time() + 50000;
      return asked;
    }
    began = g_get_monotonic_time();
    return LineRunner::kEnded;
  });
  Join();
  EXPECT_EQ(step, 2);
  EXPECT_GE(began, asked);
}

// A step that asks for no time runs again only at a Wake, and at once.
TEST_P(LineRunnerTest, AWakeBetweenStepsBeginsTheNextOne) {
  Steps steps;
  std::atomic<bool> end{false};
  Start([&]() -> std::int64_t {
    steps.Note(0);
    return end.load() ? LineRunner::kEnded : LineRunner::kNoStep;
  });
  ASSERT_TRUE(steps.WaitFor(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(steps.count(), 1U);  // nothing due: no step
  end = true;
  runner_->Wake();
  EXPECT_TRUE(steps.WaitFor(2, std::chrono::seconds(10)));
  Join();
}

// The Wake comes while the first step runs (it holds the step until the
// Wake was made) and while it waits for a socket: the step has not seen
// it, so the next step must begin without another Wake.
TEST_P(LineRunnerTest, AWakeDuringAStepIsNotLost) {
  for (const bool waiting_for_a_socket : {false, true}) {
    SCOPED_TRACE(waiting_for_a_socket ? "the step waits for a socket" : "the step runs");
    runner_ = LineRunner::Make(GetParam() ? &loop_ : nullptr, "test");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Steps steps;
    std::mutex m;
    std::condition_variable cv;
    bool in_step = false;
    bool woken = false;
    std::atomic<bool> end{false};
    Start([&]() -> std::int64_t {
      const auto first = static_cast<int>(steps.count()) == 0;
      if (first) {
        std::unique_lock lock(m);
        in_step = true;
        cv.notify_all();
        if (!waiting_for_a_socket) {
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; });
        }
      }
      if (first && waiting_for_a_socket) {
        // The loop takes the Wake while the fiber waits here.
        WaitReadable(*runner_, pipe_fds[0], g_get_monotonic_time() + 200000);
      }
      steps.Note(first ? 0 : 1);
      return end.load() ? LineRunner::kEnded : LineRunner::kNoStep;
    });
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_step; }));
    }
    runner_->Wake();
    {
      const std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_all();
    const bool second = steps.WaitFor(2, std::chrono::seconds(2));
    EXPECT_TRUE(second) << "the Wake during the step was lost";
    end = true;
    runner_->Wake();  // ends the line whether or not the first was lost
    Join();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
}

TEST_P(LineRunnerTest, AStepRunsWithSignalsBlocked) {
  bool all_blocked = false;
  Start([&]() -> std::int64_t {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    all_blocked = sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1;
    return LineRunner::kEnded;
  });
  Join();
  EXPECT_TRUE(all_blocked);
}

INSTANTIATE_TEST_SUITE_P(Engines, LineRunnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& engine) {
                           return engine.param ? std::string("Fiber") : std::string("Thread");
                         });

}  // namespace
}  // namespace dravik::daemon
