// The running poller: the module, the outputs, a LineWorker per line and the
// state model they write. Start, reload, stop and the stats summary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dravikd/cluster/member.h"
#include "dravikd/fleet.h"
#include "dravikd/fleet_state.h"
#include "dravikd/line_worker.h"
#include "dravikd/mqtt_commands.h"
#include "dravikd/output.h"
#include "dravikd/write_audit.h"
#include "dravikd/write_desk.h"
#include "hostlib/module.h"

namespace dravik::daemon {

struct DaemonOptions {
  std::string fleet_file;
  std::string module;  // overrides the fleet file's "module"
  bool once = false;
  unsigned shard = 1, shards = 1;
  // In a cluster (the fleet's "cluster" section): this instance's name,
  // from --instance, the section or the host name.
  std::string instance;
  std::size_t stack_bytes = std::size_t{256} * 1024;  // each line thread's stack
  // kEvents (the default): TCP lines run as fibers on event loop threads
  // (as many as their requests need, at most one per CPU dravikd may use
  // and four: EventLoopsFor; the lines dealt out in turn); serial lines and
  // lines with instruments behind a device (whose transit calls pause the
  // calling thread) keep a thread each. kThreads: a thread per line. Events
  // became the default once it kept its slots at least as well as threads
  // under CPU, memory and disk hogs (docs/performance.md).
  enum class Engine { kThreads, kEvents };
  Engine engine = Engine::kEvents;
  std::size_t fiber_stack_bytes = std::size_t{64} * 1024;  // each line fiber's stack
  // The stacks each event loop may map: a line's step takes one while it
  // runs (a poll, a write, a change), and a step due when all are in use
  // waits for one (FiberLoop::stack_waits).
  std::size_t fiber_stacks = FiberLoop::kMaxStacks;
  // For tests: a line this returns true for cannot start, as when the
  // system refuses a thread or a stack.
  std::function<bool(const LineSpec&)> refuse_start;
};

// What the lines of a fleet that can run on an event loop ask of the
// loops: how many lines, and the requests a second of their devices (every
// request of every device, each at its interval).
struct LoopDemand {
  std::size_t lines = 0;
  double requests_per_s = 0;
  bool operator==(const LoopDemand&) const = default;
};
LoopDemand LoopDemandOf(const Fleet& fleet);
// The event loops for `demand`: none without lines, else one per
// kRequestsPerLoop requests a second (at least one), at most one per CPU of
// `cpus` and kMaxLoops. A loop wakes about once per tick whatever its
// number of lines, so that two loops for work one carries wake twice as
// often for the same requests.
inline constexpr double kRequestsPerLoop = 4000;
inline constexpr std::size_t kMaxLoops = 4;
std::size_t EventLoopsFor(const LoopDemand& demand, int cpus);

class Daemon {
 public:
  // Loads the module and opens the outputs for `fleet` (already sharded;
  // in a cluster the whole file: the cluster deals its lines).
  static std::unique_ptr<Daemon> Create(const DaemonOptions& options, Fleet fleet,
                                        std::string* error);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts every line's thread. On failure nothing keeps running.
  bool Start(std::string* error);
  // Reads the fleet file again and applies it in two phases. First every
  // line of the new fleet this instance runs is built aside: a running line
  // with the same endpoint and engine is kept, any other line is started
  // without devices. If anything fails (the file, a line that cannot
  // start), everything built aside is thrown away and nothing running has
  // changed. Only then the swap: lines without devices end, every line gets
  // its device list, the state shows the new fleet. Unchanged devices
  // (SameDevice, same endpoint) keep their poller: connection, counters and
  // schedule.
  bool Reload(std::string* error);
  // SIGHUP: every output file is opened again at its path (log rotation).
  void ReopenOutputs();
  // Ends every line after its exchange in flight, then the outputs (devices
  // and dravikd itself marked offline). In a cluster the lines end first,
  // then the lease is revoked, and the devices are not marked offline: the
  // other instances take their lines.
  void Stop();
  // Asks every line to end after its exchange in flight, without waiting.
  void RequestStop();
  // --once: waits for every line; true when every poll succeeded.
  bool WaitOnce();

  [[nodiscard]] FleetState& state() { return state_; }
  // Where writes are asked for (the HTTP side, MQTT commands).
  [[nodiscard]] WriteDesk& writes() { return desk_; }
  // The event loops (none with the thread engine), and the steps of their
  // lines that waited for a stack, all loops together (from the thread
  // that starts and reloads the daemon).
  [[nodiscard]] std::size_t loops() const { return EventLoops().loops; }
  [[nodiscard]] std::uint64_t stack_waits() const { return EventLoops().stack_waits; }
  // The event loops' counters, summed (from any thread: the HTTP side).
  [[nodiscard]] EventLoopCounters EventLoops() const;
  [[nodiscard]] const Fleet& fleet() const { return *fleet_; }
  // The running fleet as shared: whoever holds a device's settings holds
  // it. For tests, to see that a reload lets the fleet before it go.
  [[nodiscard]] std::weak_ptr<const Fleet> running_fleet() const { return fleet_; }
  // The counters of every device as JSON (the stats file, --once's summary).
  [[nodiscard]] std::string StatsJson() const;
  bool WriteStats(const std::string& path, std::string* error) const;
  // "dravikd: 3 device(s) polled once: 2 ok, 1 failed: m3 (receive timeout)".
  [[nodiscard]] std::string OnceSummary() const;

 private:
  Daemon(DaemonOptions options, Fleet fleet)
      : options_(std::move(options)),
        fleet_(std::make_shared<const Fleet>(std::move(fleet))),
        runs_(ShardRuns(options_.shard, options_.shards)) {}
  // The cluster's hooks (member.h), on the member's thread.
  bool RunLines(const std::set<std::string>& lines);
  void PublishOffline(const std::vector<std::string>& lines);
  [[nodiscard]] std::vector<cluster::ClusterLine> ClusterLines();
  bool StartCluster(std::string* error);
  bool ReloadLocked(std::string* error);
  // A device as the running set knows it.
  struct Kept {
    // The device's settings: the running fleet's own copy, shared (an
    // alias that keeps the fleet) with its poller and the write desk.
    std::shared_ptr<const DeviceSpec> settings;
    std::string endpoint;
    std::shared_ptr<DeviceRecord> record;
  };
  // The next set of lines, built aside from the running one.
  struct Staged {
    struct Line {
      std::string name;
      std::unique_ptr<LineWorker> fresh;  // a new line, started without devices
      LineWorker* kept = nullptr;         // or the running line it continues
      std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>>
          devices;
      bool handed = false;  // its devices were handed over before its start
    };
    std::vector<Line> lines;  // in the next fleet's order
    std::map<std::string, Kept> devices;
    std::size_t unchanged = 0;  // devices that keep their poller
  };
  // The first phase: builds and starts `next`'s lines aside (next has only
  // the lines this instance runs). On failure *staged is thrown away by its
  // destructor, which stops what it started; nothing running has changed.
  // `hand_first`: each new line gets its devices before it starts (the
  // first start, where nothing runs yet), else only at the swap.
  bool Stage(const std::shared_ptr<const Fleet>& next, bool hand_first, Staged* staged,
             std::string* error);
  // The second phase, which cannot fail: ends the lines left over, hands
  // every line its devices and installs `next` in the state.
  void Swap(Staged staged, std::shared_ptr<const Fleet> next);
  std::shared_ptr<DeviceRecord> NewRecord(const DeviceSpec& d) const;
  void Publish();
  void ForgetRemovedTopics(const Fleet& next, const Fleet* whole = nullptr);
  // With the events engine, the loops `fleet` needs (EventLoopsFor), started
  // before its lines; a reload adds loops, never takes one away.
  void StartLoops(const Fleet& fleet, std::string* error);
  // The event loop for a line that can run on one, else null (or when no
  // loop could start): the line gets a thread.
  FiberLoop* LoopFor(const Fleet& fleet, const LineSpec& line);
  bool StartLine(LineWorker* worker, FiberLoop* loop, std::string* error) const;

  DaemonOptions options_;
  // The fleet running: read only from its swap on, shared with what was
  // built from it (the plan the HTTP side builds on request).
  std::shared_ptr<const Fleet> fleet_;
  // The lines this instance runs: its shard, or in a cluster the lines
  // whose keys it holds (owned_). The one place that decides ownership,
  // line by line; Reload keeps only these lines of a new file.
  RunsLine runs_;
  // In a cluster: the whole fleet file, the lines held and the member.
  // change_mutex_ orders a reload and an ownership change (each restages).
  std::mutex change_mutex_;
  Fleet whole_;
  std::set<std::string> owned_;
  std::unique_ptr<cluster::ClusterMember> member_;
  std::unique_ptr<host::Module> module_;
  // Before the outputs and the lines, so that both end before them.
  WriteAudit audit_;
  WriteDesk desk_{&audit_};
  std::unique_ptr<MqttCommands> commands_;
  std::unique_ptr<Outputs> outputs_;
  FleetState state_;
  // The event loops (StartLoops); they outlive the lines on them. Added to
  // under loops_mutex_ (the HTTP side reads their counters).
  std::vector<std::unique_ptr<FiberLoop>> loops_;
  mutable std::mutex loops_mutex_;
  std::size_t next_loop_ = 0;
  std::map<std::string, std::unique_ptr<LineWorker>> lines_;  // by line name
  std::map<std::string, Kept> devices_;                       // by device name
  bool stopped_ = false;
};

}  // namespace dravik::daemon
