// One thread that runs many lines as fibers. Each fiber has a small stack of
// its own (mmap'd, with a guard page below it) and runs a line's ordinary,
// blocking code; where that code would block (a wait for a socket, a sleep
// until the next slot) the fiber parks and the loop runs the others. The
// loop waits in epoll for sockets and keeps a heap of timers; it wakes at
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

#include <pthread.h>
#include <sys/epoll.h>
#include <ucontext.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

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
  // `name` (a line's) names the fiber in the loop's warnings.
  Fiber(FiberLoop* loop, std::function<void()> body, std::string name = {})
      : loop_(loop), body_(std::move(body)), name_(std::move(name)) {}
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Waits until the body has returned (from any thread but the loop's).
  void Join();
  [[nodiscard]] bool started() const { return stack_ != nullptr; }

 private:
  friend class FiberLoop;
  enum class Parked { kNo, kSleep, kIo };
  static void Entry(unsigned int high, unsigned int low);
  static void Start();  // the first frame of a fiber switched to by SwitchStack

  FiberLoop* loop_;
  std::function<void()> body_;
  std::string name_;
  ucontext_t context_{};
  void* sp_ = nullptr;  // the saved stack pointer, with SwitchStack
  void* stack_ = nullptr;
  std::size_t mapped_ = 0;
  void* tsan_fiber_ = nullptr;  // ThreadSanitizer's fiber, in its builds
  Parked parked_ = Parked::kNo;
  std::uint64_t park_seq_ = 0;  // tells a timer of this park from a stale one
  bool ready_ = false;          // the descriptor waited for became ready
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

  FiberLoop() = default;
  ~FiberLoop() override;
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Starts the loop's thread (once); false with *error when refused.
  bool Start(std::string* error);
  // Gives `fiber` a stack of `stack_bytes` and runs it on the loop (any
  // thread); false with *error when no stack can be mapped.
  bool Spawn(Fiber* fiber, std::size_t stack_bytes, std::string* error);
  // Resumes `fiber` if it sleeps in SleepUntil (any thread). A fiber that
  // waits for a socket finishes that wait first.
  void Wake(Fiber* fiber);
  // In a fiber: parks it until `deadline_us` (monotonic) or a Wake.
  void SleepUntil(std::int64_t deadline_us);
  // In a fiber: parks it until `fd` is ready or the deadline has passed.
  int WaitReady(int fd, short events, std::int64_t deadline_us) override;
  // Descriptors kept registered while open (see above). On the loop's
  // thread only: elsewhere Watch refuses, Unwatch only deregisters,
  // InputSince says yes and ReadEmpty is ignored.
  bool Watch(int fd) override;
  void Unwatch(int fd) override;
  [[nodiscard]] bool InputSince(int fd) override;
  void ReadEmpty(int fd) override;
  // Whether the caller runs on the loop's thread inside a fiber.
  [[nodiscard]] bool InFiber() const { return current_ != nullptr; }
  // Resumes that held the loop longer than kLongResumeUs (any thread).
  [[nodiscard]] std::uint64_t long_resumes() const { return long_resumes_.load(); }

 private:
  friend class Fiber;
  struct Timer {
    std::int64_t at_us;
    Fiber* fiber;
    std::uint64_t seq;
    bool operator>(const Timer& o) const { return at_us > o.at_us; }
  };
  static void* Main(void* self);
  void Run();
  void Park(Fiber* f, Fiber::Parked how, std::int64_t deadline_us);
  void Resume(Fiber* f);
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
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::size_t fibers_ = 0;  // spawned and not yet ended
  std::vector<Fiber*> ended_;
  std::vector<Timer> due_io_;     // ResumeDueSleepers' own, kept for its capacity
  std::vector<Watched> watched_;  // the loop thread's only
  std::atomic<std::uint64_t> long_resumes_{0};
  std::uint64_t long_resumes_logged_ = 0;
  std::int64_t long_resume_logged_us_ = 0;  // ended in this batch, owners not yet told
  std::mutex mutex_;                        // guards the three below
  std::vector<Fiber*> spawned_;
  std::vector<Fiber*> woken_;
  bool stop_ = false;
};

}  // namespace dravik::daemon
