// Fencing: the deadline until which this instance's lines may start an
// exchange. The cluster member moves it forward after every successful
// renewal of its lease (the renewal's send time + the TTL etcd granted - a
// margin); every line checks it before each poll. So a line stops on its
// own once the lease can no longer be known alive, whatever the member's
// thread is doing (blocked on an unreachable etcd, or the whole process
// stopped): a stalled instance wakes to an expired permit.
//
// The clock is CLOCK_BOOTTIME: it keeps counting while the process is
// stopped and while the machine sleeps, as etcd's clock does.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace dravik::daemon::cluster {

// Microseconds on CLOCK_BOOTTIME.
inline std::int64_t BootTimeUs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class PollPermit {
 public:
  // Whether a line may start an exchange now.
  [[nodiscard]] bool Allowed() const { return BootTimeUs() < until_us_.load(); }
  // Lines may poll until `until_us` (BootTimeUs); never moved back by a
  // renewal that answered late.
  void ExtendTo(std::int64_t until_us) {
    std::int64_t seen = until_us_.load();
    while (seen < until_us && !until_us_.compare_exchange_weak(seen, until_us)) {
    }
  }
  // Fenced at once: the lease is gone.
  void Revoke() { until_us_.store(0); }
  [[nodiscard]] std::int64_t until_us() const { return until_us_.load(); }

 private:
  std::atomic<std::int64_t> until_us_{0};
};

}  // namespace dravik::daemon::cluster
