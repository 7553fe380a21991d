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

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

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

  bool Start(std::function<void()> body, std::size_t stack_bytes, std::string* error) override {
    body_ = std::move(body);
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

  [[nodiscard]] std::uint64_t wakes() const override {
    const std::lock_guard lock(mutex_);
    return wakes_;
  }

  bool SleepUntil(std::int64_t deadline_us, std::uint64_t seen) override {
    std::unique_lock lock(mutex_);
    auto woken = [&] { return wakes_ != seen; };
    if (deadline_us == kNever) {
      cv_.wait(lock, woken);
      return true;
    }
    // steady_clock is CLOCK_MONOTONIC, g_get_monotonic_time's clock: the
    // wait is untouched by a step of the wall clock.
    const std::chrono::steady_clock::time_point until{std::chrono::microseconds(deadline_us)};
    return cv_.wait_until(lock, until, woken);
  }

  host::Waiter* waiter() override { return nullptr; }
  [[nodiscard]] bool on_loop() const override { return false; }

 private:
  static void* Main(void* self) {
    BlockSignals();
    static_cast<ThreadRunner*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;
};

class FiberRunner final : public LineRunner {
 public:
  FiberRunner(FiberLoop* loop, std::string name) : loop_(loop), name_(std::move(name)) {}
  ~FiberRunner() override { Join(); }
  FiberRunner(const FiberRunner&) = delete;
  FiberRunner& operator=(const FiberRunner&) = delete;

  bool Start(std::function<void()> body, std::size_t stack_bytes, std::string* error) override {
    fiber_ = std::make_unique<Fiber>(loop_, std::move(body), name_);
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
    wakes_.fetch_add(1);
    if (fiber_) {
      loop_->Wake(fiber_.get());
    }
  }

  [[nodiscard]] std::uint64_t wakes() const override { return wakes_.load(); }

  bool SleepUntil(std::int64_t deadline_us, std::uint64_t seen) override {
    // The check and the park are one step of the loop's thread: a Wake in
    // between reaches the loop after the park and resumes the fiber.
    if (wakes_.load() != seen) {
      return true;
    }
    loop_->SleepUntil(deadline_us);
    return wakes_.load() != seen;
  }

  host::Waiter* waiter() override { return loop_; }
  [[nodiscard]] bool on_loop() const override { return true; }

 private:
  FiberLoop* loop_;
  std::string name_;
  std::unique_ptr<Fiber> fiber_;
  std::atomic<std::uint64_t> wakes_{0};
};

}  // namespace

std::unique_ptr<LineRunner> LineRunner::Make(FiberLoop* loop, std::string name) {
  if (loop != nullptr) {
    return std::make_unique<FiberRunner>(loop, std::move(name));
  }
  return std::make_unique<ThreadRunner>();
}

}  // namespace dravik::daemon
