// One line and where it runs. A line carries one exchange at a time: it
// polls its devices in the order of their slots, each device every request
// of it, and sleeps until the next slot. A device whose polls keep failing
// backs off (its interval doubles up to a cap) and is then only probed, so
// the line's other devices keep their cadence; a poll that starts late is
// counted as an overrun and the device's next slot is the next one on its
// grid after the poll's end, never a burst of the slots missed (the rule is
// schedule.h's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dravikd/cluster/poll_permit.h"
#include "dravikd/fiber_loop.h"
#include "dravikd/fleet.h"
#include "dravikd/fleet_state.h"
#include "dravikd/line_runner.h"
#include "dravikd/output.h"
#include "dravikd/schedule.h"
#include "dravikd/write_queue.h"
#include "hostlib/channel.h"
#include "hostlib/module.h"

namespace dravik::daemon {

// At most `connections` device connections open at once (0: no bound): a
// device that would open one more fails with "connect failed" and backs off,
// so that the descriptors left serve the outputs, the stats file and the
// broker.
void SetConnectionBudget(int connections);
// Descriptors dravikd's own parts take beside the reserve (each event
// loop's epoll and eventfd) come out of the devices' budget, never below one
// connection, so that the reserve stays whole for what it was kept for.
void TakeFromConnectionBudget(int descriptors);
int OpenConnections();

// At a step: whether the line's next slot (epoch seconds) has come, else
// the monotonic time to wait until. It has come by the wall clock, or when
// the step before waited for this same slot on the monotonic clock and
// that time has passed: a slewed wall clock may then still read a few
// microseconds short, and the slot is not put off again.
struct SlotCheck {
  bool come = false;
  std::int64_t wait_until_us = 0;  // when not come
  bool operator==(const SlotCheck&) const = default;
};
SlotCheck CheckSlot(double slot, double wall_now, std::int64_t mono_now_us, double waited_slot,
                    std::int64_t waited_until_us);

struct PollPolicy {
  int backoff_after = 3;
  int backoff_max_ms = 60000;
};

// What one exchange brought: its status and, when it failed, why.
struct ExchangeOutcome {
  std::int32_t status = 0;
  int exception = -1;            // the device's exception code (status 15), else -1
  std::string detail;            // why it failed, in words ("" when nothing more is known)
  bool transit_receive = false;  // the status is a transit receive's (17: no answer in time)
};

// How a poll ended.
enum class PollEnd {
  kSucceeded,  // every request succeeded
  kFailed,     // every request was sent, at least one failed
  kCut,        // a stop came between two requests: not a poll of the device's record
};

// A device as its line polls it: its channel (and so its connection), its
// schedule and its live record.
class DevicePoller {
 public:
  // `waiter` (may be null): where the connection's waits go.
  DevicePoller(std::shared_ptr<const DeviceSpec> settings, const LineSpec& line,
               std::shared_ptr<DeviceRecord> record, host::Waiter* waiter = nullptr);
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
  // The slot to wait for at `now`: the next slot, planned anew from `now`
  // when the wall clock has been stepped back since it was planned.
  double SlotToWaitFor(double now);
  // Polls every request once. Stops between requests once `stop` is set
  // (kCut). `slot` is the time it was due.
  PollEnd Poll(const host::EntryPoints& api, const PollPolicy& policy, Outputs* outputs,
               const std::atomic<bool>& stop, double slot, bool once);
  [[nodiscard]] bool online() const { return backoff_.online; }
  // Carries out every write waiting in the device's queue (write_queue.h),
  // one exchange each and, with "confirm", the point read back in the next;
  // each ends through its own reply. Returns the exchanges made, each with
  // its time on the line, for the line's record.
  std::vector<std::pair<bool, double>> RunWrites(const host::EntryPoints& api);
  // Ends the writes still waiting, unsent, with `status`.
  void DropWrites(WriteStatus status, const std::string& reason);

 private:
  struct Request;
  struct Round;
  ExchangeOutcome Exchange(const host::EntryPoints& api, const RequestSpec& r);
  // One call into the module through the channel: the connection budget,
  // the exchange's end and its failure in words, for reads and writes alike.
  // A template (defined and used in line_worker.cpp alone): a std::function
  // of the caller's lambda would cost an allocation per exchange.
  template <typename Call>
  ExchangeOutcome Carry(const host::EntryPoints& api, const Call& call);
  ExchangeOutcome RtuExchange(const host::EntryPoints& api, const wire::rtu::Request& request);
  ExchangeOutcome WriteExchange(const host::EntryPoints& api, const WriteCall& call);
  // The point read back after a write: confirmed when its registers are the
  // ones written.
  void ReadBack(const host::EntryPoints& api, const PointSpec& point, PendingWrite* write,
                std::vector<std::pair<bool, double>>* exchanges);
  // The steps of a poll.
  bool RunRequests(const host::EntryPoints& api, const std::atomic<bool>& stop, Round* round);
  void Decode(const RequestSpec& r, const ExchangeOutcome& o, double time, Round* round);
  void Record(const Round& round, const NextPoll& next, bool succeeded);
  void Report(Round* round, const NextPoll& next, bool succeeded, Outputs* outputs);
  void LogCut(const Round& round) const;
  [[nodiscard]] ScheduleRule RuleOf(const PollPolicy& policy) const;

  std::shared_ptr<const DeviceSpec> spec_;  // shared with the daemon's record of the device
  const DeviceSpec& settings_;
  std::string line_name_;
  std::unique_ptr<host::Channel> channel_;
  std::shared_ptr<DeviceRecord> record_;
  double next_slot_ = 0.0;
  double planned_at_ = 0.0;  // the wall clock when next_slot_ was planned
  BackoffState backoff_;
  // Transit (rtu points): the module's transit state, opened at the first
  // rtu request and closed with the poller.
  bool transit_open_ = false;
  std::int32_t (*api_close_)(DeviceContext*) = nullptr;
  std::vector<std::uint8_t> rtu_registers_;  // the last good rtu answer's registers
};

class LineWorker {
 public:
  LineWorker(LineSpec settings, std::shared_ptr<LineRecord> record, const host::EntryPoints* api,
             PollPolicy policy, Outputs* outputs);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Starts the thread with a small stack, or with `loop` a fiber on it
  // (whose steps take their stacks from the loop's, see line_runner.h);
  // false with *error when the system refuses a thread or a stack.
  bool Start(std::size_t stack_bytes, std::string* error, FiberLoop* loop = nullptr);
  // Whether the line runs as a fiber.
  [[nodiscard]] bool on_loop() const { return runner_ && runner_->on_loop(); }
  // --once: each device polled once, then the thread ends.
  void set_once() { once_ = true; }
  // In a cluster: a poll or a write starts only while `permit` allows
  // (fencing), and a device new to the line is polled at once. Before Start.
  void set_permit(const cluster::PollPermit* permit) { permit_ = permit; }
  // Where a stop takes effect. kExchange (a shutdown): after the exchange in
  // flight; a poll cut short counts for nothing and its readings not read
  // are logged as lost. kPoll (a line that a reload replaces): after the
  // poll in flight, so that an unchanged device's poll is never cut.
  enum class StopAt { kExchange, kPoll };
  // Asks the line to end; Join waits for it.
  void RequestStop(StopAt at = StopAt::kExchange);
  void Join();

  // A reload: the devices this line polls from now on. Kept devices (same
  // record) keep their poller; the line applies the change between polls.
  void Replace(
      std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>>
          devices,
      PollPolicy policy);
  [[nodiscard]] const LineSpec& settings() const { return settings_; }
  [[nodiscard]] const std::shared_ptr<LineRecord>& record() const { return record_; }
  // After Join: whether every poll of a --once run succeeded.
  [[nodiscard]] bool all_ok() const { return all_ok_; }
  // The devices and whether each is online, for the last statuses at a stop.
  [[nodiscard]] std::vector<DeviceStatus> Statuses() const;

 private:
  // One step of the line (line_runner.h): a change applied, the writes
  // waiting, every poll whose slot has come (only one while other lines
  // wait for a stack); then when the next slot is due (monotonic; at once
  // after a poll that gave way), kNoStep (no devices: only a change or a
  // stop), or kEnded after a stop.
  std::int64_t Step();
  void PollEach();  // --once
  void Finish();
  void ApplyPending();
  void PollOne(DevicePoller& d, double slot);
  // Every device's waiting writes, between two polls.
  void RunWrites();
  // Which queues wake this line when a write arrives.
  void SetWakes(bool on);
  void SaveStatuses();

  LineSpec settings_;
  std::shared_ptr<LineRecord> record_;
  const host::EntryPoints* api_;
  PollPolicy policy_;
  Outputs* outputs_;
  std::vector<std::unique_ptr<DevicePoller>> devices_;
  std::unique_ptr<LineRunner> runner_;
  bool started_ = false;
  bool once_ = false;
  const cluster::PollPermit* permit_ = nullptr;
  bool all_ok_ = true;
  bool begun_ = false;  // the first step has applied the devices
  // The slot the last step ended to wait for and the monotonic time it
  // waited until: at that time the slot has come even if the wall clock,
  // slewed, says a few microseconds less.
  double waited_slot_ = -1.0;
  std::int64_t waited_until_ = 0;
  std::atomic<bool> stop_{false};            // end after the poll in flight
  std::atomic<bool> cut_polls_{false};       // and cut that poll after its exchange in flight
  std::atomic<bool> writes_waiting_{false};  // a write arrived since the last RunWrites
  mutable std::mutex mutex_;
  bool has_pending_ = false;
  std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>> pending_;
  PollPolicy pending_policy_;
  std::vector<DeviceStatus> statuses_;  // under mutex_
};

}  // namespace dravik::daemon
