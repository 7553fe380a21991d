#include "dravikd/fiber_loop.h"

#include "dravikd/schedule.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace dravik::daemon {
namespace {

constexpr int kMaxEvents = 256;

#if DRAVIKD_SWITCH_STACK
// Saves the callee-saved registers, the SSE control and status word
// (MXCSR) and the x87 control word on the current stack and its pointer in
// *from, then continues on the stack `to` saved the same way. The two
// control words are the callee-saved part of the floating-point state (the
// psABI): saved per fiber, as Boost.Context does, a fiber that changes the
// rounding mode or the exception masks changes them for itself only.
extern "C" void dravikd_switch_stack(void** from, void* to);
asm(R"(
  .text
  .globl dravikd_switch_stack
  .type dravikd_switch_stack, @function
dravikd_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size dravikd_switch_stack, .-dravikd_switch_stack
  .section .note.GNU-stack,"",@progbits
  .text
)");
thread_local Fiber* t_starting = nullptr;  // the fiber Fiber::Start runs
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer follows a switch of stacks only when told: each fiber is
// one of its fibers, and every switch says where it goes (with the
// synchronisation of a switch, so what the loop saw the fiber sees).
#define DRAVIKD_TSAN_FIBERS 1
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#else
#define DRAVIKD_TSAN_FIBERS 0
#endif

std::int64_t Now() { return g_get_monotonic_time(); }

// The event data of a watched descriptor: bit 0 set (a Fiber* is aligned,
// bit 0 clear), the descriptor above it, its generation in the high half.
constexpr std::uint64_t kWatchedTag = 1;
constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
std::uint64_t WatchedData(int fd, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32U) | (static_cast<std::uint64_t>(fd) << 1U) | kWatchedTag;
}

thread_local const void* t_loop = nullptr;  // the loop whose thread this is

constexpr std::int64_t kNoTimer = std::numeric_limits<std::int64_t>::max();
static_assert(kNoTimer == TimerHeap<Fiber>::kNone);

// On g_get_monotonic_time's clock (CLOCK_MONOTONIC), to an absolute time:
// an interruption does not stretch the sleep.
void SleepUntilUs(std::int64_t at_us) {
  if (at_us <= Now()) {
    return;
  }
  const timespec at{static_cast<time_t>(at_us / 1000000),
                    static_cast<long>(at_us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

// The automatic phases lie on the tick (kPhaseGridMs): one wake-up serves
// a tick's slots and the answers that came since the last.
static_assert(FiberLoop::kTickUs == std::int64_t{kPhaseGridMs} * 1000);

LoopWake PlanWake(std::int64_t last_wake_us, std::int64_t now_us, std::int64_t next_timer_us,
                  std::int64_t tick_us, std::int64_t timer_gap_us) {
  const std::int64_t sockets_from = std::max(now_us, last_wake_us + tick_us);
  if (next_timer_us == kNoTimer) {
    return LoopWake{sockets_from, kNoTimer};
  }
  const std::int64_t timer_at = std::max({now_us, next_timer_us, last_wake_us + timer_gap_us});
  if (timer_at <= sockets_from) {
    return LoopWake{timer_at, timer_at};  // the timer's wake-up takes the sockets too
  }
  return LoopWake{sockets_from, timer_at};
}

#if DRAVIKD_TSAN_FIBERS
Fiber::~Fiber() {
  if (tsan_fiber_ != nullptr) {  // destroyed inside a step
    __tsan_destroy_fiber(tsan_fiber_);
  }
}
#else
Fiber::~Fiber() = default;
#endif

void Fiber::Join() {
  if (!spawned_) {
    return;
  }
  std::unique_lock lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void Fiber::Entry(unsigned int high, unsigned int low) {
  // makecontext passes int arguments only: the fiber comes as two halves.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32U) |
                                        static_cast<std::uintptr_t>(low));
  self->next_step_ = self->step_();
  self->in_step_ = false;
  self->parked_ = Parked::kNo;
  // Back to the loop for good: it gives the stack back (EndStep) and this
  // frame is never resumed; the next step starts on a fresh frame.
  self->loop_->SwitchOut(self);
  std::abort();  // never resumed
}

void Fiber::Start() {
#if DRAVIKD_SWITCH_STACK
  const auto address = reinterpret_cast<std::uintptr_t>(t_starting);
  Entry(static_cast<unsigned int>(address >> 32U),
        static_cast<unsigned int>(address & 0xffffffffU));
#endif
}

void FiberLoop::SwitchIn(Fiber* f) {
#if DRAVIKD_TSAN_FIBERS
  if (loop_tsan_fiber_ == nullptr) {
    loop_tsan_fiber_ = __tsan_get_current_fiber();
  }
  __tsan_switch_to_fiber(f->tsan_fiber_, 0);
#endif
#if DRAVIKD_SWITCH_STACK
  t_starting = f;
  dravikd_switch_stack(&loop_sp_, f->sp_);
#else
  swapcontext(&loop_context_, &f->context_);
#endif
}

void FiberLoop::SwitchOut(Fiber* f) {
#if DRAVIKD_TSAN_FIBERS
  __tsan_switch_to_fiber(loop_tsan_fiber_, 0);
#endif
#if DRAVIKD_SWITCH_STACK
  dravikd_switch_stack(&f->sp_, loop_sp_);
#else
  swapcontext(&f->context_, &loop_context_);
#endif
}

FiberLoop::~FiberLoop() {
  if (started_) {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(event_, &one, sizeof(one));
    pthread_join(thread_, nullptr);
  }
  if (epoll_ >= 0) {
    close(epoll_);
  }
  if (event_ >= 0) {
    close(event_);
  }
}

bool FiberLoop::Start(std::string* error) {
  if (started_) {
    return true;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (epoll_ < 0 || event_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &e) != 0) {
    *error = std::string("cannot set up the event loop: ") + std::strerror(errno);
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} * 1024);
  const int rc = pthread_create(&thread_, &attr, &FiberLoop::Main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    *error = std::string("cannot start the event loop's thread: ") + std::strerror(rc);
    return false;
  }
  started_ = true;
  return true;
}

bool FiberLoop::Spawn(Fiber* fiber, std::size_t stack_bytes, std::string* error) {
  if (stack_bytes > stacks_.usable_bytes()) {
    *error = "a fiber needs a stack of " + std::to_string(stack_bytes) + " bytes, its loop's are " +
             std::to_string(stacks_.usable_bytes());
    return false;
  }
#if defined(__x86_64__)
  // Every step starts with the fiber's control words: at first those of
  // the thread that spawns it (the process's defaults), then those its
  // last step ended with (EndStep).
  std::uint32_t mxcsr = 0;
  std::uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  fiber->fp_words_ = static_cast<std::uint64_t>(mxcsr) | (static_cast<std::uint64_t>(x87) << 32U);
#endif
  fiber->spawned_ = true;
  {
    const std::lock_guard lock(mutex_);
    spawned_.push_back(fiber);
  }
  const std::uint64_t one = 1;
  (void)!write(event_, &one, sizeof(one));
  return true;
}

void FiberLoop::PrepareStep(Fiber* f) {
#if DRAVIKD_TSAN_FIBERS
  // One ThreadSanitizer fiber per step: a step never returns through its
  // first frame, so its fiber's shadow stack ends with it.
  f->tsan_fiber_ = __tsan_create_fiber(0);
#endif
#if DRAVIKD_SWITCH_STACK
  // The first switch loads the fiber's control words, pops six zero
  // registers and returns into Fiber::Start, with the stack aligned as at
  // a call.
  auto* top = static_cast<std::uintptr_t*>(f->stack_->top());
  top[-1] = 0;
  top[-2] = reinterpret_cast<std::uintptr_t>(&Fiber::Start);
  for (int i = 3; i <= 8; ++i) {
    top[-i] = 0;
  }
  top[-9] = f->fp_words_;
  f->sp_ = top - 9;
#else
  getcontext(&f->context_);
#if defined(__x86_64__)
  f->context_.uc_mcontext.fpregs->mxcsr = static_cast<std::uint32_t>(f->fp_words_);
  f->context_.uc_mcontext.fpregs->cwd = static_cast<std::uint16_t>(f->fp_words_ >> 32U);
#endif
  f->context_.uc_stack.ss_sp = f->stack_->low();
  f->context_.uc_stack.ss_size = f->stack_->usable;
  f->context_.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(f);
  makecontext(&f->context_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2,
              static_cast<unsigned int>(address >> 32U),
              static_cast<unsigned int>(address & 0xffffffffU));
#endif
  f->in_step_ = true;
}

void FiberLoop::MakeReady(Fiber* f) {
  f->parked_ = Fiber::Parked::kReady;  // its timer, if any, goes when it is resumed
  f->waited_for_stack_ = false;
  ready_.push_back(f);
}

void FiberLoop::RunReady() {
  while (!ready_.empty()) {
    Fiber* f = ready_.front();
    StackPool::Stack* stack = stacks_.Take();
    if (stack == nullptr) {
      // Every stack is in use (or the system refused one): the steps due
      // wait, in turn, for the next stack given back.
      if (!f->waited_for_stack_) {
        f->waited_for_stack_ = true;
        NoteStackWait(*f);
      }
      if (stacks_.counters().in_use == 0) {  // none to be given back: ask again later
        SetTimer(f, Now() + kStackRetryUs);
      }
      break;
    }
    ready_.pop_front();
    f->stack_ = stack;
    PublishStacks();
    PrepareStep(f);
    Resume(f);
  }
}

void FiberLoop::EndStep(Fiber* f) {
  // The control words the step ended with, saved by its last switch.
#if DRAVIKD_SWITCH_STACK
  f->fp_words_ = *static_cast<const std::uint64_t*>(f->sp_) & 0xffffffffffffU;
#elif defined(__x86_64__)
  f->fp_words_ = static_cast<std::uint64_t>(f->context_.uc_mcontext.fpregs->mxcsr) |
                 (static_cast<std::uint64_t>(f->context_.uc_mcontext.fpregs->cwd) << 32U);
#endif
#if DRAVIKD_TSAN_FIBERS
  __tsan_destroy_fiber(f->tsan_fiber_);
  f->tsan_fiber_ = nullptr;
#endif
  stacks_.Give(f->stack_);
  f->stack_ = nullptr;
  PublishStacks();
  if (f->next_step_ == Fiber::kEnded) {
    Ended(f);
    return;
  }
  // Woken while the step ran (it may not have seen why), or due already:
  // the next step waits its turn behind the steps due before it.
  if (f->wake_in_step_ || f->next_step_ <= Now()) {
    f->wake_in_step_ = false;
    MakeReady(f);
    return;
  }
  f->parked_ = Fiber::Parked::kIdle;
  if (f->next_step_ != Fiber::kNoStep) {
    SetTimer(f, f->next_step_);
  }
}

void FiberLoop::PublishStacks() {
  const std::lock_guard lock(stacks_mutex_);
  stacks_seen_ = stacks_.counters();
}

StackPool::Counters FiberLoop::stack_counters() const {
  const std::lock_guard lock(stacks_mutex_);
  return stacks_seen_;
}

void FiberLoop::NoteStackWait(const Fiber& f) {
  const std::uint64_t count = stack_waits_.fetch_add(1) + 1;
  const std::int64_t now = Now();
  if (count > 1 && now - stack_wait_logged_us_ < kLongResumeLogUs) {
    return;
  }
  stack_wait_logged_us_ = now;
  g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                   "%s%s waits for a stack: all %zu of its event loop's stacks are in use "
                   "(%" G_GUINT64_FORMAT " such wait(s) so far)",
                   f.name_.empty() ? "a fiber" : "line ", f.name_.c_str(),
                   stacks_.counters().mapped, count);
}

void FiberLoop::Wake(Fiber* fiber) {
  {
    const std::lock_guard done(fiber->done_mutex_);
    if (fiber->done_ || !fiber->spawned_) {
      return;
    }
    const std::lock_guard lock(mutex_);
    woken_.push_back(fiber);
  }
  const std::uint64_t one = 1;
  (void)!write(event_, &one, sizeof(one));
}

void FiberLoop::Park(Fiber* f, Fiber::Parked how, std::int64_t deadline_us) {
  f->parked_ = how;
  if (deadline_us != std::numeric_limits<std::int64_t>::max()) {
    SetTimer(f, deadline_us);
  }
  SwitchOut(f);
}

void FiberLoop::SleepUntil(std::int64_t deadline_us) {
  Park(current_, Fiber::Parked::kSleep, deadline_us);
}

int FiberLoop::WaitReady(int fd, short events, std::int64_t deadline_us) {
  if (current_ == nullptr) {
    pollfd one{fd, events, 0};
    const std::int64_t left = std::max<std::int64_t>(0, deadline_us - Now());
    const timespec wait{static_cast<time_t>(left / 1000000),
                        static_cast<long>(left % 1000000) * 1000};
    return ppoll(&one, 1, &wait, nullptr);
  }
  if (WatchedOf(fd) != nullptr) {
    return WaitWatched(fd, events, deadline_us);
  }
  Fiber* f = current_;
  epoll_event e{};
  e.events = ((events & POLLIN) != 0 ? EPOLLIN : 0U) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0U) |
             EPOLLONESHOT;
  e.data.ptr = f;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
    return -1;
  }
  f->ready_ = false;
  Park(f, Fiber::Parked::kIo, deadline_us);
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  return f->ready_ ? 1 : 0;
}

bool FiberLoop::OnLoopThread() const { return t_loop == this; }

void FiberLoop::ForgetUnwatchedElsewhere() {
  if (!unwatched_pending_.load(std::memory_order_acquire)) {
    return;
  }
  std::vector<int> fds;
  {
    const std::lock_guard lock(unwatched_mutex_);
    fds.swap(unwatched_elsewhere_);
    unwatched_pending_.store(false, std::memory_order_relaxed);
  }
  for (const int fd : fds) {
    if (static_cast<std::size_t>(fd) < watched_.size()) {
      Watched& w = watched_[static_cast<std::size_t>(fd)];
      w.watched = false;
      w.waiting = nullptr;
      ++w.generation;  // an event of the old descriptor still queued is ignored
    }
  }
}

FiberLoop::Watched* FiberLoop::WatchedOf(int fd) {
  ForgetUnwatchedElsewhere();
  if (fd < 0 || static_cast<std::size_t>(fd) >= watched_.size() ||
      !watched_[static_cast<std::size_t>(fd)].watched) {
    return nullptr;
  }
  return &watched_[static_cast<std::size_t>(fd)];
}

bool FiberLoop::Watch(int fd) {
  if (!OnLoopThread() || fd < 0) {
    return false;
  }
  ForgetUnwatchedElsewhere();  // before `fd`'s entry is set anew, never after
  const auto at = static_cast<std::size_t>(fd);
  if (at >= watched_.size()) {
    watched_.resize(std::max(at + 1, watched_.size() * 2));
  }
  Watched& w = watched_[at];
  ++w.generation;  // an event still in this batch for an earlier descriptor `fd` is ignored
  epoll_event e{};
  e.events = kWatchedEvents;
  e.data.u64 = WatchedData(fd, w.generation);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
    return false;
  }
  w.watched = true;
  w.input = true;  // nothing known yet
  w.waiting = nullptr;
  w.want = 0;
  return true;
}

void FiberLoop::Unwatch(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  if (!OnLoopThread()) {
    // Told before the descriptor is closed, so before its number can come
    // back: the loop forgets its state before it next reads any.
    if (fd >= 0) {
      const std::lock_guard lock(unwatched_mutex_);
      unwatched_elsewhere_.push_back(fd);
      unwatched_pending_.store(true, std::memory_order_release);
    }
    return;
  }
  if (Watched* w = WatchedOf(fd); w != nullptr) {
    w->watched = false;
    w->waiting = nullptr;
    ++w->generation;
  }
}

bool FiberLoop::InputSince(int fd) {
  if (!OnLoopThread()) {
    return true;
  }
  const Watched* w = WatchedOf(fd);
  return w == nullptr || w->input;
}

void FiberLoop::ReadEmpty(int fd) {
  if (!OnLoopThread()) {
    return;
  }
  if (Watched* w = WatchedOf(fd); w != nullptr) {
    w->input = false;
  }
}

int FiberLoop::WaitWatched(int fd, short events, std::int64_t deadline_us) {
  const bool out = (events & POLLOUT) != 0;
  Watched* w = WatchedOf(fd);
  if (!out && w->input) {
    return 1;  // input has come (or may have) since a read found none: read it first
  }
  epoll_event e{};
  e.data.u64 = WatchedData(fd, w->generation);
  if (out) {  // rare (a full send buffer): writability is asked for while it is waited for
    e.events = kWatchedEvents | EPOLLOUT;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e) != 0) {
      return -1;
    }
  }
  Fiber* f = current_;
  w->waiting = f;
  w->want = out ? EPOLLOUT : EPOLLIN;
  f->ready_ = false;
  Park(f, Fiber::Parked::kIo, deadline_us);
  // Only this fiber closes the descriptor, so it is still watched; watched_
  // may have grown meanwhile, so it is looked up again.
  w = WatchedOf(fd);
  if (w != nullptr) {
    w->waiting = nullptr;
    if (out) {
      e.events = kWatchedEvents;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    }
  }
  return f->ready_ ? 1 : 0;
}

void FiberLoop::TakeWatchedEvent(std::uint64_t data, std::uint32_t events) {
  const auto fd = static_cast<int>((data & 0xffffffffU) >> 1U);
  Watched* w = WatchedOf(fd);
  if (w == nullptr || w->generation != static_cast<std::uint32_t>(data >> 32U)) {
    return;  // closed (and perhaps reused) since the event was queued
  }
  if ((events & kInputEvents) != 0) {
    w->input = true;
  }
  Fiber* f = w->waiting;
  // A hang-up or an error ends a wait for either direction.
  if (f == nullptr || f->parked_ != Fiber::Parked::kIo ||
      (events & (w->want | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
    return;
  }
  w->waiting = nullptr;
  f->ready_ = true;
  Resume(f);
}

void* FiberLoop::Main(void* self) {
  static_cast<FiberLoop*>(self)->Run();
  return nullptr;
}

void FiberLoop::Resume(Fiber* f) {
  // Whatever ended the park (an answer, a wake, its deadline), its timer
  // goes: none is left to wake the loop for nothing later, and a fiber
  // that runs (or ends) has none.
  CancelTimer(f);
  ++resumes_;
  f->parked_ = Fiber::Parked::kNo;
  current_ = f;
  const std::int64_t began = Now();
  SwitchIn(f);
  current_ = nullptr;
  if (const std::int64_t held = Now() - began; held > kLongResumeUs) {
    NoteLongResume(*f, held);
  }
  if (f->in_step_) {
    return;  // parked again
  }
  EndStep(f);
}

void FiberLoop::Ended(Fiber* f) {
  // Nothing of the loop may point at the fiber any more. Its owner hears of
  // it only in FinishEnded, once the batch that resumed it is over: until
  // then the batch may still hold it (woken twice, or spawned and woken at
  // once), and a Join that returned could free it.
  f->parked_ = Fiber::Parked::kEnded;
  --fibers_;
  ended_.push_back(f);  // its timer went when it was resumed
}

void FiberLoop::NoteLongResume(const Fiber& f, std::int64_t held_us) {
  const std::uint64_t count = long_resumes_.fetch_add(1) + 1;
  const std::int64_t now = Now();
  if (long_resumes_logged_ != 0 && now - long_resume_logged_us_ < kLongResumeLogUs) {
    return;
  }
  g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                   "%s%s held its event loop for %" G_GINT64_FORMAT
                   " ms: every other line of the loop waited (%" G_GUINT64_FORMAT
                   " such resume(s) so far)",
                   f.name_.empty() ? "a fiber" : "line ", f.name_.c_str(), held_us / 1000, count);
  long_resumes_logged_ = count;
  long_resume_logged_us_ = now;
}

void FiberLoop::FinishEnded() {
  for (Fiber* f : ended_) {
    const std::lock_guard done(f->done_mutex_);
    f->done_ = true;
    {
      const std::lock_guard lock(mutex_);
      std::erase(woken_, f);
    }
    f->done_cv_.notify_all();
  }
  ended_.clear();
}

void FiberLoop::TakeRequests() {
  std::vector<Fiber*> spawned;
  std::vector<Fiber*> woken;
  {
    const std::lock_guard lock(mutex_);
    spawned.swap(spawned_);
    woken.swap(woken_);
  }
  for (Fiber* f : spawned) {
    ++fibers_;
    MakeReady(f);
  }
  RunReady();  // the first steps before the wakes, as they were asked
  for (Fiber* f : woken) {
    switch (f->parked_) {
      case Fiber::Parked::kSleep:
        Resume(f);
        break;
      case Fiber::Parked::kIdle:
        MakeReady(f);
        break;
      case Fiber::Parked::kIo:
        f->wake_in_step_ = true;  // the wait for the socket ends first, then the step
        break;
      default:
        // Ready: its step is due anyway and has not begun. Ended (woken
        // twice, or spawned and woken in this batch): still alive (see
        // Ended) and left alone.
        break;
    }
  }
  RunReady();
  FinishEnded();
}

void FiberLoop::TakeEvents(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    if ((events[i].data.u64 & kWatchedTag) != 0) {
      TakeWatchedEvent(events[i].data.u64, events[i].events);
      continue;
    }
    auto* f = static_cast<Fiber*>(events[i].data.ptr);
    if (f == nullptr) {
      std::uint64_t value = 0;
      (void)!read(event_, &value, sizeof(value));
      continue;
    }
    if (f->parked_ == Fiber::Parked::kIo) {
      f->ready_ = true;
      Resume(f);
    }
  }
}

void FiberLoop::SetTimer(Fiber* f, std::int64_t at_us) {
  CancelTimer(f);
  (f->parked_ == Fiber::Parked::kIo ? timeouts_ : steps_).Set(&f->timer_, at_us);
}

void FiberLoop::CancelTimer(Fiber* f) {
  steps_.Cancel(&f->timer_);
  timeouts_.Cancel(&f->timer_);
}

std::int64_t FiberLoop::NextTimer() const {
  return std::min(steps_.next_at(), timeouts_.next_at());
}

void FiberLoop::TimerDue(Fiber* f) {
  switch (f->parked_) {
    case Fiber::Parked::kSleep:
    case Fiber::Parked::kIo:
      f->ready_ = false;
      Resume(f);
      break;
    case Fiber::Parked::kIdle:  // a line's next step: a slot too
      MakeReady(f);
      break;
    default:  // ready: the retry of a stack the system refused (RunReady)
      break;
  }
}

// A wake-up for a timer serves the slots that are due before the answers
// that have come: their requests go out at the start of the tick, not after
// the decoding of every answer of the tick before. Receive timeouts are in
// a heap of their own and come after the answers (ResumeDueTimers), so
// that an answer that has come is never taken for a timeout.
void FiberLoop::ResumeDueSleepers() {
  const std::int64_t due = Now();
  while (Fiber* f = steps_.PopDue(due)) {
    TimerDue(f);
  }
  RunReady();
  FinishEnded();
}

// Timers after the sockets, in the order of their deadlines: a loop that
// ran late (the machine busy) still hands an answer that has come to its
// fiber instead of a timeout.
void FiberLoop::ResumeDueTimers() {
  const std::int64_t due = Now();
  for (;;) {
    TimerHeap<Fiber>& earliest = timeouts_.next_at() <= steps_.next_at() ? timeouts_ : steps_;
    Fiber* f = earliest.PopDue(due);
    if (f == nullptr) {
      break;
    }
    TimerDue(f);
  }
  RunReady();
  FinishEnded();
}

void FiberLoop::Run() {
  // Signals are the main thread's.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  t_loop = this;
  std::array<epoll_event, kMaxEvents> events{};
  std::int64_t last_wake = Now();
  for (;;) {
    ForgetUnwatchedElsewhere();  // also while no fiber looks at a descriptor
    TakeRequests();
    {
      const std::lock_guard lock(mutex_);
      if (stop_ && fibers_ == 0 && spawned_.empty()) {
        break;
      }
    }
    const LoopWake wake = PlanWake(last_wake, Now(), NextTimer(), kTickUs, kTimerGapUs);
    const std::uint64_t resumes_before = resumes_;
    bool events_came = false;
    SleepUntilUs(wake.sleep_until);
    if (wake.sleep_until == wake.wait_until) {
      ResumeDueSleepers();
    }
    // To the microsecond: a wait in milliseconds, rounded up, would make
    // every slot up to a millisecond late.
    std::int64_t left = -1;
    if (wake.wait_until != kNoTimer) {
      left = std::min<std::int64_t>(std::max<std::int64_t>(0, wake.wait_until - Now()), 60000000);
    }
    int n = 0;
    do {  // every socket that is ready, before any timer
      const timespec timeout{static_cast<time_t>(left / 1000000),
                             static_cast<long>(left % 1000000) * 1000};
      n = epoll_pwait2(epoll_, events.data(), kMaxEvents, left < 0 ? nullptr : &timeout, nullptr);
      left = 0;
      events_came = events_came || n > 0;
      last_wake = Now();
      TakeEvents(events.data(), n);
      RunReady();
      FinishEnded();
    } while (n == kMaxEvents);
    ResumeDueTimers();
    wakes_.fetch_add(1, std::memory_order_relaxed);
    if (!events_came && resumes_ == resumes_before) {
      idle_wakes_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace dravik::daemon
