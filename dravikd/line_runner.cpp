#include "dravikd/line_runner.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>

namespace dravik::daemon {
namespace {

void BlockSignals() {
  // Signals are the main thread's: a blocking receive must not be cut short
  // by one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

class ThreadRunner final : public LineRunner {
 public:
  ~ThreadRunner() override { Join(); }
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;
  ThreadRunner() = default;

  bool Start(Step step, std::size_t stack_bytes, std::string* error) override {
    step_ = std::move(step);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
    const int rc = pthread_create(&thread_, &attr, &ThreadRunner::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      *error = std::string("cannot start its thread: ") + std::strerror(rc);
      return false;
    }
    started_ = true;
    return true;
  }

  void Join() override {
    if (started_) {
      pthread_join(thread_, nullptr);
      started_ = false;
    }
  }

  void Wake() override {
    {
      const std::lock_guard lock(mutex_);
      ++wakes_;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool others_wait() const override { return false; }
  host::Waiter* waiter() override { return nullptr; }
  [[nodiscard]] bool on_loop() const override { return false; }

 private:
  static void* Main(void* self) {
    BlockSignals();
    static_cast<ThreadRunner*>(self)->Steps();
    return nullptr;
  }

  // The wakes counted before a step: one that comes during the step ends
  // the sleep after it at once.
  void Steps() {
    for (;;) {
      const std::uint64_t seen = Wakes();
      const std::int64_t next = step_();
      if (next == kEnded) {
        return;
      }
      SleepUntil(next, seen);
    }
  }

  std::uint64_t Wakes() const {
    const std::lock_guard lock(mutex_);
    return wakes_;
  }

  void SleepUntil(std::int64_t deadline_us, std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    auto woken = [&] { return wakes_ != seen; };
    if (deadline_us == kNoStep) {
      cv_.wait(lock, woken);
      return;
    }
    // steady_clock is CLOCK_MONOTONIC, g_get_monotonic_time's clock: the
    // wait is untouched by a step of the wall clock.
    const std::chrono::steady_clock::time_point until{std::chrono::microseconds(deadline_us)};
    cv_.wait_until(lock, until, woken);
  }

  Step step_;
  pthread_t thread_{};
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;
};

// The wakes are the loop's (FiberLoop::Wake): a fiber between steps is
// made due, one in a step runs the next as soon as it ends.
class FiberRunner final : public LineRunner {
 public:
  FiberRunner(FiberLoop* loop, std::string name) : loop_(loop), name_(std::move(name)) {}
  ~FiberRunner() override { Join(); }
  FiberRunner(const FiberRunner&) = delete;
  FiberRunner& operator=(const FiberRunner&) = delete;

  bool Start(Step step, std::size_t stack_bytes, std::string* error) override {
    fiber_ = std::make_unique<Fiber>(loop_, Fiber::InSteps{}, std::move(step), name_);
    if (!loop_->Spawn(fiber_.get(), stack_bytes, error)) {
      fiber_.reset();
      return false;
    }
    return true;
  }

  void Join() override {
    if (fiber_) {
      fiber_->Join();
    }
  }

  void Wake() override {
    if (fiber_) {
      loop_->Wake(fiber_.get());
    }
  }

  [[nodiscard]] bool others_wait() const override { return loop_->StepsWaiting(); }
  host::Waiter* waiter() override { return loop_; }
  [[nodiscard]] bool on_loop() const override { return true; }

 private:
  FiberLoop* loop_;
  std::string name_;
  std::unique_ptr<Fiber> fiber_;
};

}  // namespace

std::unique_ptr<LineRunner> LineRunner::Make(FiberLoop* loop, std::string name) {
  if (loop != nullptr) {
    return std::make_unique<FiberRunner>(loop, std::move(name));
  }
  return std::make_unique<ThreadRunner>();
}

}  // namespace dravik::daemon
