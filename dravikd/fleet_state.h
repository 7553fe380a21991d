// What dravikd knows about the fleet while it runs: its lines, devices and
// points with their counters, health, latest values and recent history. The
// line threads write it as polls end; readers (the exit summary, the stats
// file, the HTTP side) take a consistent copy with FleetState::Snapshot()
// from any thread.
//
// Times are seconds since the Unix epoch (wall clock, for people and
// exporters); durations are seconds. Counters only grow, from the moment
// the device entered the fleet: a reload that keeps a device unchanged keeps
// its counters, a changed device starts again from zero.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/values.h"
#include "dravikd/history_ring.h"

namespace dravik::daemon {

// A device's health, as its last polls left it.
enum class DeviceHealth {
  kStarting,  // not polled yet
  kOk,        // the last poll succeeded (every request of it)
  kFailing,   // the last poll failed, fewer failures in a row than back off
  kBackoff,   // failed often enough in a row to be polled only as a probe, at
              // a growing interval (see DeviceSnapshot::backoff_s)
};
// "starting", "ok", "failing", "backoff".
const char* DeviceHealthName(DeviceHealth health);

// Exchange latency: the time from the start of a request to its end, whether
// it succeeded or not. counts[i] holds the exchanges that took at most
// kBoundsS[i] seconds and more than kBoundsS[i - 1]; the last element holds
// those above the last bound. Not cumulative: an exporter adds them up.
struct LatencyHistogram {
  static constexpr std::array<double, 13> kBoundsS = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0};
  std::array<std::uint64_t, kBoundsS.size() + 1> counts{};
  std::uint64_t count = 0;  // every exchange measured
  double sum_s = 0.0;       // their latencies added up

  void Add(double seconds);
  // Adds another histogram's counts (a line's or the fleet's sum).
  void Add(const LatencyHistogram& other);
};

// One failed request, kept in a device's ring of recent errors.
struct RecentError {
  double time = 0.0;        // when the request ended
  std::int32_t status = 0;  // the module's or the host's status code
  std::string status_name;  // "receive timeout", "device exception"
  std::string request;      // the request, as the plan shows it: "x03 0+10"
  std::string detail;       // the transport's reason or the exception, may be ""
};

// One write to a device, kept in its ring of recent writes (the status page).
struct RecentWrite {
  double time = 0.0;  // when it ended
  std::string point;
  std::string source;     // "mqtt CLIENT-ID", "http USER"
  std::string value;      // as asked
  std::string status;     // "ok", "not confirmed", "out of range", ...
  std::string read_back;  // the value read back, "" when none was
};

struct PointState {
  // From the fleet file.
  std::string name;
  std::string unit;  // may be ""
  std::string type;  // "u16", "f32", "string", ...
  std::string kind;  // "holding", "input", "file", "rtu"
  // Live. `value` is the last good value; `status` the outcome of the last
  // poll of its request (-1 before the first), so a point can show a stale
  // value with the failure that followed it.
  bool has_value = false;
  common::Decoded value;
  double value_time = 0.0;  // when `value` was read
  std::int32_t status = -1;
  std::string status_name;           // "" before the first poll
  std::vector<PointSample> history;  // oldest first, at most the ring's size
};

struct DeviceCounters {
  std::uint64_t polls = 0;      // polls started (a poll is every request of the device once)
  std::uint64_t successes = 0;  // polls whose every request succeeded
  std::uint64_t failures = 0;   // polls with at least one failed request
  std::uint64_t requests = 0;   // exchanges (one per merged request and poll)
  std::uint64_t request_failures = 0;
  std::uint64_t retries = 0;   // requests repeated at once after a failure (the device's "retries")
  std::uint64_t overruns = 0;  // polls that started more than 50 ms after their slot
  std::uint64_t on_time = 0;   // polls that started within 50 ms of their slot
  std::uint64_t probes = 0;    // polls made while backing off
  // Slots that passed unpolled because this instance was fenced (in a
  // cluster: its lease not known to be alive, another may hold the line).
  std::uint64_t fenced_slots = 0;
  // Failed requests by status name ("receive timeout", "bad CRC", ...).
  std::map<std::string, std::uint64_t> failures_by_status;
  // MODBUS exception answers by exception code (1 illegal function, 2
  // illegal data address, 6 busy, ...).
  std::map<int, std::uint64_t> exceptions_by_code;
  LatencyHistogram latency;
  // Writes by point and status name ("ok", "not confirmed", "too soon", ...):
  // every write asked of the device, refused or carried out.
  std::map<std::pair<std::string, std::string>, std::uint64_t> writes_by_point_status;

  // Adds every counter of `other`: the one sum of a line's devices (the
  // HTTP side) and of the fleet (the stats file).
  void Add(const DeviceCounters& other);
};

struct DeviceSnapshot {
  // From the fleet file.
  std::string name;
  std::string line;  // the name of its line
  double interval_s = 1.0;
  double phase_s = 0.0;              // its slots are at phase + k * interval (epoch based)
  std::size_t requests_planned = 0;  // merged requests per poll
  // Live.
  DeviceHealth health = DeviceHealth::kStarting;
  DeviceCounters counters;
  unsigned consecutive_failures = 0;  // failed polls in a row, 0 after a success
  unsigned backoff_level = 0;         // 0 when not backing off; n: n-th doubling
  double backoff_s = 0.0;             // the current wait between probes, 0 when not backing off
  double next_poll_time = 0.0;        // the slot of its next poll
  double last_poll_time = 0.0;        // when its last poll started, 0 before the first
  double last_success_time = 0.0;     // when its last good poll ended, 0 for never
  double last_latency_s = 0.0;        // the whole last poll, every request of it
  std::int32_t last_status = -1;      // the last poll's first failure, or 0; -1 before the first
  std::string last_status_name;
  std::vector<RecentError> recent_errors;  // oldest first
  std::vector<RecentWrite> recent_writes;  // oldest first, with recent_errors
  std::vector<PointState> points;          // in the fleet file's order
};

struct LineSnapshot {
  std::string name;
  std::string kind;      // "tcp" or "serial"
  std::string endpoint;  // "tcp 127.0.0.1:502", "serial /dev/ttyUSB0 9600 8N1"
  std::vector<std::string> devices;
  std::uint64_t exchanges = 0;  // requests carried, all devices
  std::uint64_t failures = 0;   // of which failed
  double busy_s = 0.0;          // time spent in exchanges
};

// This instance's view of its cluster (docs/cluster.md); enabled false
// without a "cluster" section.
struct ClusterSnapshot {
  bool enabled = false;
  std::string instance;
  bool lease_alive = false;  // false: fenced, no line polls
  std::int64_t lease = 0;    // etcd's id of the lease
  std::vector<std::string> members;
  std::map<std::string, std::string> holders;  // line -> the instance holding its key
  std::vector<std::string> owned;              // the lines this instance polls
  std::uint64_t lease_grants = 0;
  std::uint64_t lease_renewals = 0;
  std::uint64_t lease_failures = 0;  // renewals etcd did not answer
  std::uint64_t leases_lost = 0;     // etcd answered that the lease was gone
  std::uint64_t takeovers = 0;       // line keys this instance took
  std::uint64_t handovers = 0;       // line keys it let go for another member
  std::uint64_t etcd_requests = 0;
  std::uint64_t etcd_failures = 0;  // requests no endpoint answered
};

// The events engine's loops, summed: 0 everywhere with the thread engine.
struct EventLoopCounters {
  std::size_t loops = 0;
  std::uint64_t stack_waits = 0;   // steps that waited: every stack of their loop was in use
  std::uint64_t long_resumes = 0;  // resumes that held their loop for kLongResumeUs or more
};

struct ProcessSnapshot {
  bool up = false;  // polling (false while starting and stopping)
  double start_time = 0.0;
  std::size_t devices = 0;  // devices this instance polls (after --shard)
  std::size_t lines = 0;
  std::size_t fleet_devices = 0;      // devices in the fleet file, every shard
  std::uint64_t reloads = 0;          // fleet files taken on SIGHUP
  std::uint64_t reload_failures = 0;  // refused (the running fleet stayed)
  double last_reload_time = 0.0;
  std::string fleet_file;
  unsigned shard = 1, shards = 1;  // --shard K/N
  ClusterSnapshot cluster;
  EventLoopCounters event_loops;
};

// One output (JSON lines, CSV, MQTT) and what became of the readings handed
// to it: readings = written + the sum of lost + queued, at every moment.
struct OutputSnapshot {
  std::string name;            // "jsonl", "csv", "mqtt"
  std::string target;          // the path, "-" for standard output, or the broker host:port
  std::uint64_t readings = 0;  // handed to it (MQTT: good values only)
  std::uint64_t written = 0;   // written whole (MQTT: published; with QoS 1, 2 acknowledged)
  std::uint64_t queued = 0;    // waiting in its queue or in flight
  std::map<std::string, std::uint64_t> lost;  // not written, by reason ("File too large", ...)
  bool connection = false;  // an output with a connection (MQTT): the fields below apply
  bool connected = false;
  std::uint64_t disconnects = 0;  // connections lost
  std::uint64_t in_flight = 0;    // handed to the client library, not yet confirmed
  std::uint64_t dropped = 0;      // of `lost`: its own queue was full (the oldest went)
  std::uint64_t failed = 0;  // of `lost`: refused by the client library or lost with a connection
};

struct FleetSnapshot {
  double time = 0.0;             // when it was taken
  std::uint64_t generation = 0;  // grows with every change of the state
  ProcessSnapshot process;
  std::vector<LineSnapshot> lines;
  std::vector<DeviceSnapshot> devices;  // by line, then in file order
  std::vector<OutputSnapshot> outputs;  // in the order jsonl, csv, mqtt; only those configured
  // Builds the plan as `dravikd --check --json` prints it: lines, devices,
  // points and merged requests, of the fleet this snapshot shows. Built on
  // each call (a reader that wants it), not kept; empty before a fleet is set.
  std::function<std::string()> plan_json;
  // A filtered snapshot (DeviceFilter): the devices the filter picked, of
  // which `devices` holds one page. 0 in an unfiltered one.
  std::size_t devices_matched = 0;
};

struct SnapshotOptions {
  bool points = true;   // fill DeviceSnapshot::points
  bool history = true;  // and each point's history
  bool errors = true;   // fill DeviceSnapshot::recent_errors
  std::string device;   // only this device ("" for all)
};

// Which devices a filtered snapshot copies: those that meet every condition
// given, in the snapshot's order; of them `offset` are skipped and at most
// `limit` copied. The others cost a look at their name, line and health.
struct DeviceFilter {
  std::string device;            // only this device ("" for any)
  std::string line;              // only this line's devices ("" for any)
  bool failing_only = false;     // only devices failing or backing off
  std::size_t offset = 0;        // matching devices skipped before the page
  std::size_t limit = SIZE_MAX;  // the page's size at most
  [[nodiscard]] bool Any() const {
    return !device.empty() || !line.empty() || failing_only || offset > 0 || limit != SIZE_MAX;
  }
};

// A bounded ring: the last `capacity` items. Its storage grows with its
// items up to the capacity: a ring never pushed to (a device that never
// failed, never written to) holds nothing.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity = 0) : capacity_(capacity) {}
  void Push(T item) {
    if (capacity_ == 0) {
      return;
    }
    if (items_.size() < capacity_) {
      if (items_.size() == items_.capacity()) {
        items_.reserve(std::min(capacity_, std::max<std::size_t>(4, 2 * items_.size())));
      }
      items_.push_back(std::move(item));
      return;
    }
    items_[next_] = std::move(item);
    next_ = (next_ + 1) % capacity_;
  }
  [[nodiscard]] std::vector<T> Items() const {  // oldest first
    std::vector<T> out;
    out.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      out.push_back(items_[(next_ + i) % items_.size()]);
    }
    return out;
  }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // Items the storage holds room for now: at most the capacity.
  [[nodiscard]] std::size_t allocated() const { return items_.capacity(); }

 private:
  std::size_t capacity_ = 0;
  std::vector<T> items_;  // in the order pushed, from next_ on once full
  std::size_t next_ = 0;  // the oldest once full, 0 until then
};

// A point as the fleet file describes it, the same for every snapshot. A
// device's list is shared by every record with the same list (name, unit,
// type and kind of each point, in order): a fleet of one meter model holds
// one. The type and kind are names of a fixed set, kept once for the
// process.
struct PointInfo {
  std::string name;
  std::string unit;
  const char* type = "";
  const char* kind = "";
};

// A point's live state as its line writes it (PointState without the
// description and the history).
struct PointLive {
  bool has_value = false;
  common::Decoded value;
  double value_time = 0.0;
  std::int32_t status = -1;
  const char* status_name = "";  // a status name of static storage; "" before the first poll
};

// How many distinct point lists the records' shared table holds now
// (those no record holds any more included, until the table's next sweep).
std::size_t PointDescriptionsHeld();

class FleetState;
class WriteQueue;

// A device's record as its line thread writes it: the snapshot's fields with
// the points kept apart (so that a copy without them costs nothing) and the
// rings behind the history and the recent errors.
struct DeviceLive {
  DeviceSnapshot device;  // `points` and `recent_errors` stay empty here
  std::vector<PointLive> points;
  HistoryRing history;  // every point's, by request
  Ring<RecentError> errors;
  Ring<RecentWrite> writes{16};
};

// One device's live record. Its line thread alone writes it, through
// Update(); readers copy it under the same lock.
class DeviceRecord {
 public:
  // `history`: samples kept per point; `errors`: recent errors kept.
  // `requests[r]`: the points request r reads, in order (the history's
  // rows); empty: each point a request of its own.
  DeviceRecord(DeviceSnapshot initial, std::size_t history, std::size_t errors,
               std::vector<std::vector<std::size_t>> requests = {});

  // Runs `change(DeviceLive&)` under the lock.
  template <typename F>
  void Update(F&& change) {
    {
      const std::lock_guard lock(mutex_);
      change(live_);
    }
    Touch();
  }
  [[nodiscard]] DeviceSnapshot Copy(const SnapshotOptions& options) const;
  // Whether the device meets the filter's device, line and health (not its
  // page), without a copy.
  [[nodiscard]] bool Matches(const DeviceFilter& filter) const;
  [[nodiscard]] const std::string& name() const { return name_; }
  // The device's writes waiting for its line: made with the record, so that
  // a reload that keeps the device keeps its queue.
  [[nodiscard]] const std::shared_ptr<WriteQueue>& writes() const { return writes_; }

 private:
  friend class FleetState;
  void Touch();

  const std::string name_;
  std::shared_ptr<const std::vector<PointInfo>> info_;  // by point, shared
  std::shared_ptr<WriteQueue> writes_;
  mutable std::mutex mutex_;
  DeviceLive live_;
  std::atomic<FleetState*> owner_{nullptr};
};

class LineRecord {
 public:
  explicit LineRecord(LineSnapshot initial) : data_(std::move(initial)) {}
  void AddExchange(bool failed, double seconds);
  // The line's devices from a reload on, in their order on the line.
  void SetDevices(std::vector<std::string> devices);
  [[nodiscard]] LineSnapshot Copy() const;
  [[nodiscard]] const std::string& name() const { return data_.name; }

 private:
  mutable std::mutex mutex_;
  LineSnapshot data_;
};

class FleetState {
 public:
  FleetState() = default;
  FleetState(const FleetState&) = delete;
  FleetState& operator=(const FleetState&) = delete;

  // For readers, from any thread.
  [[nodiscard]] FleetSnapshot Snapshot(const SnapshotOptions& options = {}) const;
  // The same with only the page of devices `filter` picks copied, and how
  // many it picked in `devices_matched` (Snapshot(options) is this with a
  // filter of options.device alone).
  [[nodiscard]] FleetSnapshot Snapshot(const SnapshotOptions& options,
                                       const DeviceFilter& filter) const;
  [[nodiscard]] std::uint64_t generation() const;

  // For the daemon. The records are shared with the line threads; a reload
  // installs a new set, keeping the records of devices it keeps.
  void SetFleet(std::vector<std::shared_ptr<LineRecord>> lines,
                std::vector<std::shared_ptr<DeviceRecord>> devices,
                std::function<std::string()> plan_json);
  void UpdateProcess(const std::function<void(ProcessSnapshot&)>& change);
  void Touch();
  // Where Snapshot() takes the outputs' counters from (set once, before any
  // reader runs; called without the state's lock).
  void SetOutputsSource(std::function<std::vector<OutputSnapshot>()> source);
  // Where Snapshot() takes the event loops' counters from (the same way).
  void SetEventLoopsSource(std::function<EventLoopCounters()> source);

 private:
  mutable std::shared_mutex mutex_;
  ProcessSnapshot process_;
  std::vector<std::shared_ptr<LineRecord>> lines_;
  std::vector<std::shared_ptr<DeviceRecord>> devices_;
  std::function<std::string()> plan_json_;
  std::function<std::vector<OutputSnapshot>()> outputs_source_;
  std::function<EventLoopCounters()> event_loops_source_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace dravik::daemon
