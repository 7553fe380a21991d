#include "hostlib/interruptible_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <glib.h>

namespace dravik::host {
namespace {

timespec Until(std::int64_t deadline_us) {
  const std::int64_t left = deadline_us - g_get_monotonic_time();
  if (left <= 0) {
    return {0, 0};
  }
  return {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
}

}  // namespace

InterruptibleWaiter::InterruptibleWaiter() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InterruptibleWaiter::~InterruptibleWaiter() {
  if (event_fd_ >= 0) {
    close(event_fd_);
  }
}

int InterruptibleWaiter::WaitReady(int fd, short events, std::int64_t deadline_us) {
  if (interrupted_ != 0) {
    errno = ECANCELED;
    return -1;
  }
  pollfd watched[2] = {{fd, events, 0}, {event_fd_, POLLIN, 0}};
  const timespec wait = Until(deadline_us);
  const int ready = ppoll(watched, event_fd_ >= 0 ? 2 : 1, &wait, nullptr);
  if (interrupted_ != 0 || (ready > 0 && watched[1].revents != 0)) {
    errno = ECANCELED;
    return -1;
  }
  return ready > 0 ? 1 : ready;
}

bool InterruptibleWaiter::SleepUntil(std::int64_t deadline_us) {
  while (interrupted_ == 0) {
    const timespec wait = Until(deadline_us);
    if (wait.tv_sec == 0 && wait.tv_nsec == 0) {
      return true;
    }
    pollfd watched{event_fd_, POLLIN, 0};
    if (ppoll(&watched, event_fd_ >= 0 ? 1 : 0, &wait, nullptr) == 0) {
      return interrupted_ == 0;
    }
  }
  return false;
}

void InterruptibleWaiter::Interrupt() {
  interrupted_ = 1;
  const std::uint64_t one = 1;
  // write(2) is safe in a handler; a full counter changes nothing.
  const ssize_t written = write(event_fd_, &one, sizeof(one));
  (void)written;
}

}  // namespace dravik::host
