// A Waiter that a signal handler can interrupt: every wait of a transport
// (connect, send, receive) watches an eventfd beside the line's descriptor,
// and Interrupt() — safe in a signal handler — makes every wait from then
// on end at once with ECANCELED, the one in progress too. The transport
// reports such a wait as a failure of the line (a receive as kReceiveFailed),
// so the exchange in progress ends without its answer and counts as one
// that brought none. Used by the command line for Ctrl-C.
#pragma once

#include <csignal>
#include <cstdint>

#include "hostlib/transport.h"

namespace dravik::host {

class InterruptibleWaiter final : public Waiter {
 public:
  InterruptibleWaiter();
  ~InterruptibleWaiter() override;
  InterruptibleWaiter(const InterruptibleWaiter&) = delete;
  InterruptibleWaiter& operator=(const InterruptibleWaiter&) = delete;

  // Whether the eventfd could be made; without it waits are not
  // interruptible (but still bounded by their deadline).
  [[nodiscard]] bool ok() const { return event_fd_ >= 0; }

  // 1 ready, 0 at the deadline, -1 with errno (ECANCELED once interrupted).
  int WaitReady(int fd, short events, std::int64_t deadline_us) override;
  // Sleeps until `deadline_us` (g_get_monotonic_time's clock); false when
  // interrupted, at once or meanwhile.
  bool SleepUntil(std::int64_t deadline_us);

  // Async-signal-safe: a write to the eventfd and a flag.
  void Interrupt();
  [[nodiscard]] bool interrupted() const { return interrupted_ != 0; }

 private:
  int event_fd_ = -1;
  volatile std::sig_atomic_t interrupted_ = 0;
};

}  // namespace dravik::host
