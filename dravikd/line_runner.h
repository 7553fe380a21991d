// Where a line runs: a thread of its own or a fiber on an event loop. This
// is the one place the two engines differ; the line's code above it is the
// same for both.
//
// Every wait is on the monotonic clock (g_get_monotonic_time's), for both
// engines: a step of the wall clock neither stretches nor cuts a wait that
// has begun. (The slots themselves are on the wall clock's grid; how a step
// moves them is the schedule's rule, see schedule.h.)
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dravikd/fiber_loop.h"
#include "hostlib/transport.h"

namespace dravik::daemon {

class LineRunner {
 public:
  virtual ~LineRunner() = default;
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // A thread with a stack of `stack_bytes`, or with `loop` a fiber on it.
  static std::unique_ptr<LineRunner> Make(FiberLoop* loop, std::string name);

  // Runs `body` once (signals blocked in it); false with *error when the
  // system refuses a thread or a stack.
  virtual bool Start(std::function<void()> body, std::size_t stack_bytes, std::string* error) = 0;
  // Waits until the body has returned (not from the body).
  virtual void Join() = 0;
  // From any thread: ends a SleepUntil under way or the next one. A wake
  // is never lost: `wakes()` read before a check and handed to SleepUntil
  // makes it return at once if a Wake came in between.
  virtual void Wake() = 0;
  [[nodiscard]] virtual std::uint64_t wakes() const = 0;
  // In the body: until `deadline_us` (monotonic; INT64_MAX: none) or a Wake
  // after `seen`. True when woken, false at the deadline.
  virtual bool SleepUntil(std::int64_t deadline_us, std::uint64_t seen) = 0;
  // Where the line's connections wait (null: they block the thread).
  [[nodiscard]] virtual host::Waiter* waiter() = 0;
  [[nodiscard]] virtual bool on_loop() const = 0;

 protected:
  LineRunner() = default;
};

}  // namespace dravik::daemon
