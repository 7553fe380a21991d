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

// A line runs in steps: a step does what is due now (a change, the writes
// waiting, the polls whose slots have come) and returns when the next thing
// is due. Its state between steps is the line's own (on the heap): a fiber
// holds a stack only while a step runs (fiber_loop.h), a thread sleeps
// between steps on its own.
class LineRunner {
 public:
  // What a step returns: the monotonic time the next step is due (one
  // past, such as kAtOnce: at once, after the steps already due), kNoStep
  // (only at a Wake) or kEnded (the line ends).
  static constexpr std::int64_t kNoStep = Fiber::kNoStep;
  static constexpr std::int64_t kEnded = Fiber::kEnded;
  static constexpr std::int64_t kAtOnce = 0;  // any time that has passed
  using Step = std::function<std::int64_t()>;

  virtual ~LineRunner() = default;
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // A thread, or with `loop` a fiber on it.
  static std::unique_ptr<LineRunner> Make(FiberLoop* loop, std::string name);

  // Runs `step` (signals blocked in it) at once, then at each time it
  // returns, or sooner at a Wake, until it returns kEnded. `stack_bytes`:
  // the thread's stack, or at most what a step needs of its loop's stacks.
  // False with *error when the system refuses a thread or the loop's
  // stacks are too small.
  virtual bool Start(Step step, std::size_t stack_bytes, std::string* error) = 0;
  // Waits until the line has ended (not from a step).
  virtual void Join() = 0;
  // From any thread: the next step is due now. A Wake is never lost: one
  // that comes while a step runs makes the next step begin as soon as it
  // has ended, one between steps begins it at once.
  virtual void Wake() = 0;
  // In a step: whether other lines' steps wait for a stack, so that this
  // one should end and give its stack back (a fiber's; never a thread's).
  [[nodiscard]] virtual bool others_wait() const = 0;
  // Where the line's connections wait (null: they block the thread).
  [[nodiscard]] virtual host::Waiter* waiter() = 0;
  [[nodiscard]] virtual bool on_loop() const = 0;

 protected:
  LineRunner() = default;
};

}  // namespace dravik::daemon
