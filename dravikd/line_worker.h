// One line and its thread. A line carries one exchange at a time: its thread
// polls its devices in the order of their slots, each device every request
// of it, and sleeps until the next slot. A device whose polls keep failing
// backs off (its interval doubles up to a cap) and is then only probed, so
// the line's other devices keep their cadence; a poll that starts late is
// counted as an overrun and the device's next slot is the next one on its
// grid after now, never a burst of the slots missed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dravikd/cluster/poll_permit.h"
#include "dravikd/fiber_loop.h"
#include "dravikd/fleet.h"
#include "dravikd/fleet_state.h"
#include "dravikd/output.h"
#include "hostlib/channel.h"
#include "hostlib/module.h"

namespace dravik::daemon {

// How late a poll may start and still be on time, seconds.
inline constexpr double kOnTimeS = 0.050;

// At most `connections` device connections open at once (0: no bound): a
// device that would open one more fails with "connect failed" and backs off,
// so that the descriptors left serve the outputs, the stats file and the
// broker.
void SetConnectionBudget(int connections);
int OpenConnections();

struct PollPolicy {
  int backoff_after = 3;
  int backoff_max_ms = 60000;
};

// A device as its line polls it: its channel (and so its connection), its
// schedule and its live record.
class DevicePoller {
 public:
  // `waiter` (may be null): where the connection's waits go.
  DevicePoller(DeviceSpec settings, const LineSpec& line, std::shared_ptr<DeviceRecord> record,
               host::Waiter* waiter = nullptr);
  ~DevicePoller();
  DevicePoller(const DevicePoller&) = delete;
  DevicePoller& operator=(const DevicePoller&) = delete;

  [[nodiscard]] const DeviceSpec& settings() const { return settings_; }
  [[nodiscard]] const std::shared_ptr<DeviceRecord>& record() const { return record_; }
  [[nodiscard]] double next_slot() const { return next_slot_; }
  // The first slot at or after `now` (epoch seconds) on its grid.
  void ScheduleFrom(double now);
  // The next poll at `slot`, off the grid (a line just taken over); the
  // polls after it return to the grid.
  void ScheduleAt(double slot) { next_slot_ = slot; }
  // Polls every request once; returns true when all succeeded. Stops
  // between requests once `stop` is set. `slot` is the time it was due.
  bool Poll(const host::EntryPoints& api, const PollPolicy& policy, Outputs* outputs,
            const std::atomic<bool>& stop, double slot, bool once);
  [[nodiscard]] bool online() const { return online_; }

 private:
  std::int32_t Exchange(const host::EntryPoints& api, const RequestSpec& r);
  std::int32_t RtuExchange(const host::EntryPoints& api, const RequestSpec& r);
  [[nodiscard]] double GridSlotAfter(double t) const;

  DeviceSpec settings_;
  std::string line_name_;
  std::unique_ptr<host::Channel> channel_;
  std::shared_ptr<DeviceRecord> record_;
  double next_slot_ = 0.0;
  unsigned consecutive_failures_ = 0;
  unsigned backoff_level_ = 0;
  bool online_ = false;
  int exception_code_ = -1;  // from the last answer, for status 15
  // Transit (rtu points): the module's transit state, opened at the first
  // rtu request and closed with the poller; what the last request brought.
  bool transit_open_ = false;
  bool transit_receive_ = false;
  bool budget_refused_ = false;  // the last exchange found no descriptor left
  std::int32_t (*api_close_)(DeviceContext*) = nullptr;
  std::vector<std::uint8_t> rtu_answer_;
  std::vector<std::uint8_t> rtu_registers_;
  std::string rtu_problem_;
};

class LineWorker {
 public:
  LineWorker(LineSpec settings, std::shared_ptr<LineRecord> record, const host::EntryPoints* api,
             PollPolicy policy, Outputs* outputs);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Starts the thread with a small stack, or with `loop` a fiber on it;
  // false with *error when the system refuses a thread or a stack.
  bool Start(std::size_t stack_bytes, std::string* error, FiberLoop* loop = nullptr);
  // Whether the line runs as a fiber.
  [[nodiscard]] bool on_loop() const { return loop_ != nullptr; }
  // --once: each device polled once, then the thread ends.
  void set_once() { once_ = true; }
  // In a cluster: a poll starts only while `permit` allows (fencing), and a
  // device new to the line is polled at once. Before Start.
  void set_permit(const cluster::PollPermit* permit) { permit_ = permit; }
  // Asks the thread to end after the exchange in flight; Join waits for it.
  void RequestStop();
  void Join();

  // A reload: the devices this line polls from now on. Kept devices (same
  // name and fingerprint) keep their poller; the thread applies the change
  // between exchanges.
  void Replace(std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> devices,
               PollPolicy policy);
  [[nodiscard]] const LineSpec& settings() const { return settings_; }
  [[nodiscard]] const std::shared_ptr<LineRecord>& record() const { return record_; }
  // After Join: whether every poll of a --once run succeeded.
  [[nodiscard]] bool all_ok() const { return all_ok_; }
  // The devices and whether each is online, for the last statuses at a stop.
  [[nodiscard]] std::vector<DeviceStatus> Statuses() const;

 private:
  static void* Main(void* self);
  void Run();
  void ApplyPending();
  // Until `slot` (epoch seconds; infinity: no slot) or a stop or a change.
  void WaitForWork(double slot);

  LineSpec settings_;
  std::shared_ptr<LineRecord> record_;
  const host::EntryPoints* api_;
  PollPolicy policy_;
  Outputs* outputs_;
  std::vector<std::unique_ptr<DevicePoller>> devices_;
  pthread_t thread_{};
  FiberLoop* loop_ = nullptr;
  std::unique_ptr<Fiber> fiber_;
  bool started_ = false;
  bool once_ = false;
  const cluster::PollPermit* permit_ = nullptr;
  bool all_ok_ = true;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool has_pending_ = false;
  std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> pending_;
  PollPolicy pending_policy_;
  std::vector<DeviceStatus> statuses_;  // under mutex_
};

}  // namespace dravik::daemon
