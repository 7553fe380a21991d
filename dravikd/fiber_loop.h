// One thread that runs many lines as fibers. A fiber runs in steps: each
// step runs a line's ordinary, blocking code on a stack taken from the
// loop's pool (stack_pool.h) and gives the stack back when it returns,
// saying when the next step is due; between steps the fiber holds no stack,
// only its state on the heap. Where a step would block (a wait for a
// socket, a sleep) the fiber parks with its stack and the loop runs the
// others. A step is due at its time or at a Wake, whichever comes first; a
// Wake that comes while a step runs makes the next one due at once. A
// fiber made of one body is one step: it keeps its stack for its life.
//
// The loop waits in epoll for sockets and keeps a heap of timers; it wakes at
// most once per tick for sockets alone, so that the answers that come in
// one tick cost one wake-up together, and for a timer at its deadline to
// the microsecond, but no sooner than kTimerGapUs after the last wake-up:
// a slot is at most that late, and slots closer together share a wake-up.
// Every wake-up takes every answer that has come (see PlanWake).
//
// A line's connection stays registered (edge-triggered, for input) while it
// is open (Watch): its waits cost no epoll_ctl, and the loop remembers
// whether input has come since a read found it empty, so that the clean-line
// read before a request is skipped when nothing has come.
#pragma once

// x86-64 switches stacks with a few instructions of its own (fiber_loop.cpp),
// saving the stack pointer alone; elsewhere, and in the sanitizer builds,
// with swapcontext, which needs a ucontext_t per fiber (about 1 KiB).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DRAVIKD_SWITCH_STACK 1
#else
#define DRAVIKD_SWITCH_STACK 0
#endif

#include <pthread.h>
#include <sys/epoll.h>
#include <ucontext.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "dravikd/stack_pool.h"
#include "dravikd/timer_heap.h"
#include "hostlib/transport.h"

namespace dravik::daemon {

class FiberLoop;

// When the loop wakes next (monotonic microseconds): it sleeps until
// `sleep_until` without looking at sockets, then waits for them until
// `wait_until` (INT64_MAX: no timer, no bound; sleep_until == wait_until:
// it only takes what has come). A pure function of the last wake-up, the
// time now and the earliest timer (INT64_MAX: none).
struct LoopWake {
  std::int64_t sleep_until;
  std::int64_t wait_until;
  bool operator==(const LoopWake&) const = default;
};
LoopWake PlanWake(std::int64_t last_wake_us, std::int64_t now_us, std::int64_t next_timer_us,
                  std::int64_t tick_us, std::int64_t timer_gap_us);

class Fiber {
 public:
  // What a step returns: when the next step is due (monotonic
  // microseconds; one that has passed: at once, behind the steps already
  // due), kNoStep (only at a Wake) or kEnded (the fiber ends).
  static constexpr std::int64_t kNoStep = std::numeric_limits<std::int64_t>::max();
  static constexpr std::int64_t kEnded = std::numeric_limits<std::int64_t>::min();
  struct InSteps {};

  // One body, run once: one step, on one stack from start to end. `name`
  // (a line's) names the fiber in the loop's warnings.
  Fiber(FiberLoop* loop, std::function<void()> body, std::string name = {})
      : Fiber(loop, InSteps{}, Once(std::move(body)), std::move(name)) {}
  // Steps: `step` runs at the Spawn, then at each time it returns or a Wake.
  Fiber(FiberLoop* loop, InSteps /*steps*/, std::function<std::int64_t()> step,
        std::string name = {})
      : loop_(loop), step_(std::move(step)), name_(std::move(name)) {}
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Waits until the fiber has ended (from any thread but the loop's).
  void Join();
  [[nodiscard]] bool started() const { return spawned_; }

 private:
  friend class FiberLoop;
  // Where the fiber is. kNo: running. kSleep, kIo: parked inside a step,
  // with its stack. kIdle: between steps, no stack. kReady: its step is due
  // and waits its turn (or for a stack). kEnded: for good.
  enum class Parked { kNo, kSleep, kIo, kIdle, kReady, kEnded };
  static std::function<std::int64_t()> Once(std::function<void()> body) {
    return [body = std::move(body)] {
      body();
      return kEnded;
    };
  }
  static void Entry(unsigned int high, unsigned int low);
  static void Start();  // the first frame of a step switched to by SwitchStack

  FiberLoop* loop_;
  std::function<std::int64_t()> step_;
  std::string name_;
#if DRAVIKD_SWITCH_STACK
  void* sp_ = nullptr;  // the saved stack pointer
#else
  ucontext_t context_{};
#endif
  StackPool::Stack* stack_ = nullptr;  // during a step only
  std::uint64_t fp_words_ = 0;         // MXCSR and the x87 control word, across steps
  void* tsan_fiber_ = nullptr;         // ThreadSanitizer's fiber of the step, in its builds
  bool spawned_ = false;
  bool in_step_ = false;
  bool wake_in_step_ = false;         // a Wake came while the step ran: the next is due now
  bool waited_for_stack_ = false;     // this step's wait for a stack is counted
  std::int64_t next_step_ = kNoStep;  // what the last step returned
  Parked parked_ = Parked::kIdle;
  // Its one timer (a slot, a step's time, a wait's deadline), in one of the
  // loop's heaps or in none: taken out as soon as what it bounds has ended.
  TimerHook<Fiber> timer_{this};
  bool ready_ = false;  // the descriptor waited for became ready
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

class FiberLoop final : public host::Waiter {
 public:
  // How far apart the loop's wake-ups for sockets alone are at least, and
  // those for a timer, microseconds.
  static constexpr std::int64_t kTickUs = 2000;
  static constexpr std::int64_t kTimerGapUs = 700;
  // A resume that holds the loop longer than this delays every other fiber
  // on it: it is counted and logged (at most once per kLongResumeLogUs).
  static constexpr std::int64_t kLongResumeUs = 100000;
  static constexpr std::int64_t kLongResumeLogUs = 10000000;
  // Descriptors a loop holds while it runs: its epoll set and its wake-up
  // eventfd (they come out of the devices' share of the open-file limit).
  static constexpr std::size_t kDescriptors = 2;

  // The stacks of the loop's fibers (stack_pool.h): their size, how many
  // may be mapped at most (a step due when all are in use waits for one,
  // in turn, counted in stack_waits) and how many free ones keep their
  // pages.
  static constexpr std::size_t kStackBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kMaxStacks = 2048;
  static constexpr std::size_t kWarmStacks = 32;
  // A stack the system refused to map is asked for again this much later
  // when none is in use to be given back.
  static constexpr std::int64_t kStackRetryUs = 100000;

  explicit FiberLoop(std::size_t stack_bytes = kStackBytes, std::size_t max_stacks = kMaxStacks,
                     std::size_t warm_stacks = kWarmStacks)
      : stacks_(stack_bytes, max_stacks, warm_stacks) {}
  ~FiberLoop() override;
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Starts the loop's thread (once); false with *error when refused.
  bool Start(std::string* error);
  // Runs `fiber` on the loop (any thread): its first step at once. False
  // with *error when it needs more than `stack_bytes` and the loop's
  // stacks are smaller.
  bool Spawn(Fiber* fiber, std::size_t stack_bytes, std::string* error);
  // From any thread: resumes `fiber` if it sleeps in SleepUntil, runs its
  // next step now if it is between steps; a fiber that waits for a socket
  // finishes that wait first, and one in a step runs its next step as soon
  // as this one ends. Never lost.
  void Wake(Fiber* fiber);
  // In a fiber: parks it until `deadline_us` (monotonic) or a Wake.
  void SleepUntil(std::int64_t deadline_us);
  // In a fiber: parks it until `fd` is ready or the deadline has passed.
  int WaitReady(int fd, short events, std::int64_t deadline_us) override;
  // Descriptors kept registered while open (see above). On the loop's
  // thread only: elsewhere Watch refuses, InputSince says yes and ReadEmpty
  // is ignored; Unwatch elsewhere (a line ended from another thread closes
  // its connections there) deregisters, and the loop forgets what it knew
  // of the descriptor before it next looks at any: the number, closed
  // next, may come back as the loop's next connection.
  bool Watch(int fd) override;
  void Unwatch(int fd) override;
  [[nodiscard]] bool InputSince(int fd) override;
  void ReadEmpty(int fd) override;
  // Whether the caller runs on the loop's thread inside a fiber.
  [[nodiscard]] bool InFiber() const { return current_ != nullptr; }
  // Resumes that held the loop longer than kLongResumeUs (any thread).
  [[nodiscard]] std::uint64_t long_resumes() const { return long_resumes_.load(); }
  // On the loop's thread: whether steps are due and wait their turn (for
  // a stack, when every one is in use).
  [[nodiscard]] bool StepsWaiting() const { return !ready_.empty(); }
  // The stack pool's counters, and the steps that waited for a stack
  // because all were in use (any thread).
  [[nodiscard]] StackPool::Counters stack_counters() const;
  [[nodiscard]] std::uint64_t stack_waits() const { return stack_waits_.load(); }
  // The loop's wake-ups so far: each return from its sleep and its wait
  // for sockets together; and those that found nothing to do (no event, no
  // fiber resumed), any thread.
  [[nodiscard]] std::uint64_t wakes() const { return wakes_.load(); }
  [[nodiscard]] std::uint64_t idle_wakes() const { return idle_wakes_.load(); }
  // On the loop's thread: the timers queued (one at most per fiber).
  [[nodiscard]] std::size_t timers_queued() const { return steps_.size() + timeouts_.size(); }

 private:
  friend class Fiber;
  static void* Main(void* self);
  void Run();
  void Park(Fiber* f, Fiber::Parked how, std::int64_t deadline_us);
  void Resume(Fiber* f);
  // A step is due: in line for a stack (RunReady runs it).
  void MakeReady(Fiber* f);
  // Runs the steps due, in turn, while stacks are free.
  void RunReady();
  // Sets up a step's first frame on `f`'s new stack.
  void PrepareStep(Fiber* f);
  // After a step has returned: its stack back, the next step planned.
  void EndStep(Fiber* f);
  void Ended(Fiber* f);
  void PublishStacks();
  void NoteStackWait(const Fiber& f);
  // From the loop to `f` and back; with SwitchStack where it exists, which
  // unlike swapcontext saves no signal mask (a system call every switch).
  void SwitchIn(Fiber* f);
  void SwitchOut(Fiber* f);
  void NoteLongResume(const Fiber& f, std::int64_t held_us);
  // Tells the owners of the fibers that ended in this batch (see Resume).
  void FinishEnded();
  void TakeRequests();
  void TakeEvents(const epoll_event* events, int count);
  // Resumes the fibers whose sleep (a slot) is due, before any answer.
  void ResumeDueSleepers();
  // After the answers: every timer due, receive timeouts too.
  void ResumeDueTimers();
  // A timer of `f` is due: what it bounds ends (one place for both passes).
  void TimerDue(Fiber* f);
  void SetTimer(Fiber* f, std::int64_t at_us);
  void CancelTimer(Fiber* f);
  [[nodiscard]] std::int64_t NextTimer() const;
  // A watched descriptor's state, indexed by descriptor. `generation` tells
  // an event of a descriptor closed and reused in the same batch.
  struct Watched {
    std::uint32_t generation = 0;
    bool watched = false;
    bool input = true;         // input may have come since a read found none
    Fiber* waiting = nullptr;  // the fiber parked in WaitReady on it
    std::uint32_t want = 0;    // what it waits for (EPOLLIN, EPOLLOUT)
  };
  [[nodiscard]] bool OnLoopThread() const;
  // The state of the descriptors unwatched on other threads, reset (on the
  // loop's thread, before any watched state is read or set).
  void ForgetUnwatchedElsewhere();
  [[nodiscard]] Watched* WatchedOf(int fd);
  int WaitWatched(int fd, short events, std::int64_t deadline_us);
  void TakeWatchedEvent(std::uint64_t data, std::uint32_t events);

  int epoll_ = -1;
  int event_ = -1;  // an eventfd: Spawn and Wake from other threads
  pthread_t thread_{};
  bool started_ = false;
  ucontext_t loop_context_{};
  void* loop_sp_ = nullptr;
  void* loop_tsan_fiber_ = nullptr;  // ThreadSanitizer's fiber of the loop, in its builds
  Fiber* current_ = nullptr;
  // The loop thread's only. Slots, steps' times and stack retries; and the
  // deadlines of waits for sockets, apart so that a wake-up for a slot
  // never takes a wait's deadline before the answers (ResumeDueSleepers).
  TimerHeap<Fiber> steps_;
  TimerHeap<Fiber> timeouts_;
  std::size_t fibers_ = 0;  // spawned and not yet ended
  std::vector<Fiber*> ended_;
  StackPool stacks_;          // the loop thread's only
  std::deque<Fiber*> ready_;  // steps due, in turn
  std::atomic<std::uint64_t> stack_waits_{0};
  std::int64_t stack_wait_logged_us_ = 0;
  mutable std::mutex stacks_mutex_;  // guards the copy below
  StackPool::Counters stacks_seen_;
  std::vector<Watched> watched_;  // the loop thread's only
  std::mutex unwatched_mutex_;    // guards the list below
  std::vector<int> unwatched_elsewhere_;
  std::atomic<bool> unwatched_pending_{false};  // the list is not empty
  std::atomic<std::uint64_t> long_resumes_{0};
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<std::uint64_t> idle_wakes_{0};
  std::uint64_t resumes_ = 0;  // the loop thread's only
  std::uint64_t long_resumes_logged_ = 0;
  std::int64_t long_resume_logged_us_ = 0;  // ended in this batch, owners not yet told
  std::mutex mutex_;                        // guards the three below
  std::vector<Fiber*> spawned_;
  std::vector<Fiber*> woken_;
  bool stop_ = false;
};

}  // namespace dravik::daemon
