#include "dravikd/daemon.h"

#include <sched.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>

#include "common/json_writer.h"
#include "dravikd/counters_json.h"
#include "dravikd/fleet_file.h"
#include "dravikd/output_account.h"
#include "dravikd/topics.h"

namespace dravik::daemon {
namespace {

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

PollPolicy PolicyOf(const Fleet& f) { return PollPolicy{f.backoff_after, f.backoff_max_ms}; }

}  // namespace

std::unique_ptr<Daemon> Daemon::Create(const DaemonOptions& options, Fleet fleet,
                                       std::string* error) {
  std::unique_ptr<Daemon> d(new Daemon(options, std::move(fleet)));
  const std::string module = !options.module.empty() ? options.module : d->fleet_.module;
  d->module_ = host::Module::Load(module, error);
  if (!d->module_) {
    return nullptr;
  }
  for (const char* name : {"x03", "x04", "x14", "VRX5_TransitOpenSelf", "VRX5_TransitCloseSelf",
                           "VRX5_TransitSend", "VRX5_TransitRecv"}) {
    if (!d->module_->Require(name, error)) {
      return nullptr;
    }
  }
  if (d->module_->api().GetLibID != nullptr) {
    g_free(d->module_->api().GetLibID());  // also starts the transaction counter at 0
  }
  if (d->fleet_.writes.enabled) {
    for (const char* name : {"x64", "x15"}) {
      if (!d->module_->Require(name, error)) {
        return nullptr;
      }
    }
  }
  if (!d->audit_.Open(d->fleet_.writes.audit, error)) {
    return nullptr;
  }
  if (options.once) {
    // Beside the running service: a client of its own, values only.
    MqttSpec& mqtt = d->fleet_.outputs.mqtt;
    mqtt.client_id += "-once-" + std::to_string(getpid());
    mqtt.announce = false;
  }
  d->outputs_ = Outputs::Start(d->fleet_.outputs, error);
  if (!d->outputs_) {
    return nullptr;
  }
  d->state_.SetOutputsSource([o = d->outputs_.get()] { return o->Counters(); });
  // MQTT commands are taken when writes are on at the start.
  if (d->fleet_.writes.enabled && d->fleet_.outputs.mqtt.enabled && !options.once) {
    d->commands_ = MqttCommands::Start(d->fleet_.outputs.mqtt, &d->desk_, error);
    if (!d->commands_) {
      return nullptr;
    }
  }
  if (d->fleet_.cluster.enabled) {
    // The cluster deals the lines: none runs until its key is held.
    d->whole_ = d->fleet_;
    d->runs_ = [owned = &d->owned_](const LineSpec& l) { return owned->count(l.name) != 0; };
    KeepLines(&d->fleet_, d->runs_);
    if (!d->StartCluster(error)) {
      return nullptr;
    }
  }
  d->state_.UpdateProcess([&](ProcessSnapshot& p) {
    p.start_time = WallNow();
    p.fleet_file = options.fleet_file;
    p.shard = options.shard;
    p.shards = options.shards;
    p.fleet_devices = d->fleet_.devices_in_file;
  });
  return d;
}

Daemon::~Daemon() {
  Stop();
  if (outputs_ && outputs_->stuck()) {
    // Its writer is held inside a system call and may still come back to it
    // before the process ends: the outputs are left to the process's end.
    (void)outputs_.release();
  }
}

std::shared_ptr<DeviceRecord> Daemon::NewRecord(const DeviceSpec& d) const {
  DeviceSnapshot s;
  s.name = d.name;
  s.line = d.line;
  s.interval_s = d.interval_ms / 1000.0;
  s.phase_s = d.phase_ms / 1000.0;
  s.requests_planned = d.requests.size();
  s.points.reserve(d.points.size());
  for (const PointSpec& p : d.points) {
    PointState ps;
    ps.name = p.name;
    ps.unit = p.unit;
    ps.type = common::TypeName(p.layout.type);
    ps.kind = PointKindName(p.kind);
    s.points.push_back(std::move(ps));
  }
  std::vector<std::vector<std::size_t>> requests;
  requests.reserve(d.requests.size());
  for (const RequestSpec& r : d.requests) {
    requests.push_back(r.points);
  }
  return std::make_shared<DeviceRecord>(std::move(s), static_cast<std::size_t>(fleet_.history),
                                        static_cast<std::size_t>(fleet_.recent_errors),
                                        std::move(requests));
}

// Hands the current lines and records to the state model.
void Daemon::Publish() {
  std::vector<std::shared_ptr<LineRecord>> lines;
  std::vector<std::shared_ptr<DeviceRecord>> devices;
  for (const LineSpec& l : fleet_.lines) {
    lines.push_back(lines_.at(l.name)->record());
    for (const std::size_t di : l.devices) {
      devices.push_back(devices_.at(fleet_.devices[di].name).record);
    }
  }
  state_.SetFleet(std::move(lines), std::move(devices),
                  std::make_shared<const std::string>(PlanJson(fleet_)));
}

FiberLoop* Daemon::LoopFor(const Fleet& fleet, const LineSpec& line, std::string* error) {
  if (options_.engine != DaemonOptions::Engine::kEvents || !ThreadOnlyReason(fleet, line).empty()) {
    return nullptr;
  }
  if (loops_.empty()) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // At most kMaxLoops: each takes two descriptors (its epoll and eventfd)
    // from the devices' budget, not from dravikd's reserve, which keeps the
    // HTTP side's share.
    constexpr int kMaxLoops = 4;
    const int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0
                          ? std::clamp(CPU_COUNT(&cpus), 1, kMaxLoops)
                          : 1;
    for (int i = 0; i < count; ++i) {
      auto loop = std::make_unique<FiberLoop>(options_.fiber_stack_bytes, options_.fiber_stacks);
      if (!loop->Start(error)) {
        break;
      }
      TakeFromConnectionBudget(FiberLoop::kDescriptors);
      loops_.push_back(std::move(loop));
    }
    if (loops_.empty()) {
      return nullptr;
    }
  }
  return loops_[next_loop_++ % loops_.size()].get();
}

std::uint64_t Daemon::stack_waits() const {
  std::uint64_t n = 0;
  for (const auto& loop : loops_) {
    n += loop->stack_waits();
  }
  return n;
}

bool Daemon::StartLine(LineWorker* worker, FiberLoop* loop, std::string* error) const {
  if (options_.refuse_start && options_.refuse_start(worker->settings())) {
    *error = "line " + worker->settings().name + ": cannot start (refused for a test)";
    return false;
  }
  return worker->Start(loop != nullptr ? options_.fiber_stack_bytes : options_.stack_bytes, error,
                       loop);
}

namespace {

std::vector<std::string> DeviceNames(
    const std::vector<std::pair<std::shared_ptr<const DeviceSpec>, std::shared_ptr<DeviceRecord>>>&
        devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& [d, record] : devices) {
    names.push_back(d->name);
  }
  return names;
}

}  // namespace

bool Daemon::Stage(const Fleet& next, bool hand_first, Staged* staged, std::string* error) {
  for (const LineSpec& l : next.lines) {
    Staged::Line& line = staged->lines.emplace_back();
    line.name = l.name;
    for (const std::size_t di : l.devices) {
      const DeviceSpec& d = next.devices[di];
      const auto old = devices_.find(d.name);
      std::shared_ptr<DeviceRecord> record;
      if (old != devices_.end() && SameDevice(*old->second.settings, d) &&
          old->second.endpoint == l.Endpoint()) {
        record = old->second.record;
        ++staged->unchanged;
      } else {
        record = NewRecord(d);
      }
      auto settings = std::make_shared<const DeviceSpec>(d);
      staged->devices[d.name] = Kept{settings, l.Endpoint(), record};
      line.devices.emplace_back(std::move(settings), record);
    }
    FiberLoop* loop = LoopFor(next, l, error);
    // A line whose endpoint changed, or whose devices now need the other
    // engine, starts anew.
    const auto found = lines_.find(l.name);
    if (found != lines_.end() && found->second->settings().Endpoint() == l.Endpoint() &&
        found->second->on_loop() == (loop != nullptr)) {
      line.kept = found->second.get();
      continue;
    }
    LineSnapshot ls;
    ls.name = l.name;
    ls.kind = l.transport.kind == host::TransportConfig::Kind::kSerial ? "serial" : "tcp";
    ls.endpoint = l.Endpoint();
    ls.devices = DeviceNames(line.devices);
    line.fresh = std::make_unique<LineWorker>(l, std::make_shared<LineRecord>(ls), &module_->api(),
                                              PolicyOf(next), outputs_.get());
    if (options_.once) {
      line.fresh->set_once();
    }
    if (member_) {
      line.fresh->set_permit(&member_->permit());
    }
    if (hand_first) {
      line.fresh->Replace(line.devices, PolicyOf(next));
      line.handed = true;
    }
    if (!StartLine(line.fresh.get(), loop, error)) {
      return false;
    }
  }
  return true;
}

void Daemon::Swap(Staged staged, Fleet next) {
  // The lines left over end first, so that a port or gateway they shared
  // with a new line has one master at a time; each after its poll in
  // flight, so that an unchanged device's poll (on a line that starts anew
  // on the other engine) is never cut.
  std::set<const LineWorker*> continued;
  for (const Staged::Line& line : staged.lines) {
    continued.insert(line.kept);
  }
  std::vector<std::unique_ptr<LineWorker>> ended;
  for (auto& [name, worker] : lines_) {
    if (continued.count(worker.get()) == 0) {
      worker->RequestStop(LineWorker::StopAt::kPoll);
      ended.push_back(std::move(worker));
    }
  }
  for (auto& worker : ended) {
    worker->Join();
  }
  ended.clear();
  // Writes go to the new records before any line takes its devices: a line
  // answers the writes of a device that leaves it, and none comes after.
  std::vector<WriteDesk::Device> writable;
  for (const auto& [name, k] : staged.devices) {
    writable.push_back(WriteDesk::Device{k.settings, k.record});
  }
  desk_.SetDevices(std::move(writable), next.writes);
  std::map<std::string, std::unique_ptr<LineWorker>> lines;
  for (Staged::Line& line : staged.lines) {
    std::unique_ptr<LineWorker> worker =
        line.kept != nullptr ? std::move(lines_.at(line.name)) : std::move(line.fresh);
    worker->record()->SetDevices(DeviceNames(line.devices));
    if (!line.handed) {
      worker->Replace(std::move(line.devices), PolicyOf(next));
    }
    lines[line.name] = std::move(worker);
  }
  // Devices no longer in the fleet go offline and their retained values are
  // cleared; a device that moved keeps its status until its new poller
  // answers or fails, and so does one whose line another instance of the
  // cluster takes (it is still in the whole file).
  ForgetRemovedTopics(next, member_ ? &whole_ : nullptr);
  lines_ = std::move(lines);
  devices_ = std::move(staged.devices);
  fleet_ = std::move(next);
  if (commands_) {
    commands_->SetRoutes(MqttCommands::RoutesOf(fleet_));
  }
  Publish();
}

bool Daemon::Start(std::string* error) {
  Staged staged;
  if (!Stage(fleet_, true, &staged, error)) {
    staged = Staged{};  // its lines end before the outputs do
    Stop();
    return false;
  }
  Fleet fleet = std::move(fleet_);
  Swap(std::move(staged), std::move(fleet));
  state_.UpdateProcess([](ProcessSnapshot& p) { p.up = true; });
  if (member_) {
    member_->Start();
  }
  return true;
}

bool Daemon::StartCluster(std::string* error) {
  const ClusterSpec& c = fleet_.cluster;
  cluster::MemberOptions options;
  options.etcd.endpoints = c.etcd;
  options.prefix = c.prefix;
  options.instance = options_.instance;
  options.lease_s = c.lease_s;
  cluster::MemberHooks hooks;
  hooks.lines = [this] { return ClusterLines(); };
  hooks.run = [this](const std::set<std::string>& lines) { return RunLines(lines); };
  hooks.offline = [this](const std::vector<std::string>& lines) { PublishOffline(lines); };
  hooks.status = [this](const ClusterSnapshot& s) {
    state_.UpdateProcess([&](ProcessSnapshot& p) { p.cluster = s; });
  };
  member_ = cluster::ClusterMember::Create(std::move(options), std::move(hooks), error);
  return member_ != nullptr;
}

std::vector<cluster::ClusterLine> Daemon::ClusterLines() {
  const std::lock_guard lock(change_mutex_);
  std::vector<cluster::ClusterLine> lines;
  lines.reserve(whole_.lines.size());
  for (const LineSpec& l : whole_.lines) {
    lines.push_back(cluster::ClusterLine{
        l.name, l.instance.empty() ? std::nullopt : std::optional<std::string>(l.instance)});
  }
  return lines;
}

// The second phase cannot fail, the first may (a line that cannot start):
// then the lines that ran before run on, and the member tries again.
bool Daemon::RunLines(const std::set<std::string>& lines) {
  const std::lock_guard lock(change_mutex_);
  if (stopped_ && !lines.empty()) {
    return false;
  }
  const std::set<std::string> before = owned_;
  owned_ = lines;
  Fleet next = whole_;
  KeepLines(&next, runs_);
  Staged staged;
  std::string error;
  if (!Stage(next, false, &staged, &error)) {
    owned_ = before;
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE", "cluster: %s", error.c_str());
    return false;
  }
  Swap(std::move(staged), std::move(next));
  return true;
}

void Daemon::PublishOffline(const std::vector<std::string>& lines) {
  const std::lock_guard lock(change_mutex_);
  const std::set<std::string> wanted(lines.begin(), lines.end());
  for (const LineSpec& l : whole_.lines) {
    if (wanted.count(l.name) == 0) {
      continue;
    }
    for (const std::size_t di : l.devices) {
      outputs_->PublishStatus(DeviceStatus{whole_.devices[di].name, l.name, false});
    }
  }
}

bool Daemon::Reload(std::string* error) {
  const bool changed = ReloadLocked(error);
  if (changed && member_) {
    member_->Wake();  // lines added or removed: the plan again
  }
  return changed;
}

bool Daemon::ReloadLocked(std::string* error) {
  const std::lock_guard lock(change_mutex_);
  Fleet next;
  if (!LoadFleet(options_.fleet_file, &next, error)) {
    state_.UpdateProcess([](ProcessSnapshot& p) { ++p.reload_failures; });
    return false;
  }
  if (!member_) {
    KeepLines(&next, runs_);
  }
  if (next.outputs.jsonl != fleet_.outputs.jsonl || next.outputs.csv != fleet_.outputs.csv ||
      next.outputs.mqtt.enabled != fleet_.outputs.mqtt.enabled ||
      next.outputs.mqtt.topic != fleet_.outputs.mqtt.topic ||
      next.outputs.mqtt.host != fleet_.outputs.mqtt.host ||
      next.outputs.mqtt.port != fleet_.outputs.mqtt.port || next.module != fleet_.module) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%s: outputs and module take effect at the next start, not on a reload",
                     options_.fleet_file.c_str());
  }
  if (next.writes.audit != fleet_.writes.audit || (next.writes.enabled && !fleet_.writes.enabled)) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%s: the audit file, and writes turned on, take effect at the next start",
                     options_.fleet_file.c_str());
  }
  next.outputs = fleet_.outputs;
  next.module = fleet_.module;
  next.writes.audit = fleet_.writes.audit;
  if (!fleet_.writes.enabled) {
    next.writes.enabled = false;  // the module's write commands were not required at the start
  }
  Fleet whole;  // in a cluster: the whole file, once it is taken
  if (member_) {
    if (next.cluster.etcd != whole_.cluster.etcd || next.cluster.prefix != whole_.cluster.prefix ||
        next.cluster.lease_s != whole_.cluster.lease_s ||
        next.cluster.enabled != whole_.cluster.enabled) {
      g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                       "%s: the cluster section takes effect at the next start, not on a reload",
                       options_.fleet_file.c_str());
    }
    next.cluster = whole_.cluster;
    whole = next;
    KeepLines(&next, runs_);
  }
  Staged staged;
  if (!Stage(next, false, &staged, error)) {
    // `staged` ends here: the lines it started stop without having polled.
    state_.UpdateProcess([](ProcessSnapshot& p) { ++p.reload_failures; });
    return false;
  }
  const std::size_t total = next.devices.size();
  const std::size_t in_file = next.devices_in_file;
  const std::size_t unchanged = staged.unchanged;
  std::size_t added = 0;
  for (const auto& [name, kept] : staged.devices) {
    added += devices_.count(name) == 0 ? 1 : 0;
  }
  std::size_t removed = 0;
  for (const auto& [name, kept] : devices_) {
    removed += staged.devices.count(name) == 0 ? 1 : 0;
  }
  if (member_) {
    whole_ = std::move(whole);  // before the swap: its devices are not offline
  }
  Swap(std::move(staged), std::move(next));
  state_.UpdateProcess([&](ProcessSnapshot& p) {
    ++p.reloads;
    p.last_reload_time = WallNow();
    p.fleet_devices = in_file;
  });
  g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE",
                   "%s reloaded: %zu device(s): %zu unchanged, %zu changed, %zu added, %zu removed",
                   options_.fleet_file.c_str(), total, unchanged, total - unchanged - added, added,
                   removed);
  return true;
}

// The MQTT topics the reloaded fleet no longer publishes: devices removed
// go offline and their retained values are cleared. In a cluster `whole`
// is the whole file: a device on a line another instance holds is not gone.
void Daemon::ForgetRemovedTopics(const Fleet& next, const Fleet* whole) {
  if (!fleet_.outputs.mqtt.enabled) {
    return;
  }
  const FleetTopics before = TopicsOf(fleet_);
  const FleetTopics after = TopicsOf(whole != nullptr ? *whole : next);
  std::vector<std::string> status;
  std::vector<std::string> values;
  for (const auto& [topic, device] : before.status) {
    if (after.status.count(topic) == 0) {
      status.push_back(topic);
    }
  }
  std::set_difference(before.values.begin(), before.values.end(), after.values.begin(),
                      after.values.end(), std::back_inserter(values));
  if (!status.empty() || !values.empty()) {
    outputs_->Forget(std::move(status), std::move(values));
  }
}

void Daemon::ReopenOutputs() { outputs_->Reopen(); }

void Daemon::RequestStop() {
  state_.UpdateProcess([](ProcessSnapshot& p) { p.up = false; });
  for (auto& [name, worker] : lines_) {
    worker->RequestStop();
  }
}

void Daemon::Stop() {
  if (stopped_) {
    return;
  }
  if (member_) {
    member_->Stop();  // every line ends, then the lease goes
  }
  stopped_ = true;
  // No write joins a queue from now on; the lines answer those waiting.
  desk_.Close();
  RequestStop();
  std::vector<DeviceStatus> offline;
  for (auto& [name, worker] : lines_) {
    worker->Join();
    for (const DeviceStatus& s : worker->Statuses()) {
      offline.push_back(DeviceStatus{s.device, s.line, false});
    }
  }
  commands_.reset();
  if (outputs_) {
    outputs_->Stop(offline);
  }
}

bool Daemon::WaitOnce() {
  bool ok = true;
  for (auto& [name, worker] : lines_) {
    worker->Join();
    ok = ok && worker->all_ok();
  }
  return ok;
}

std::string Daemon::StatsJson() const {
  SnapshotOptions lean;
  lean.points = false;
  const FleetSnapshot s = state_.Snapshot(lean);
  common::JsonWriter b;
  DeviceCounters total;
  b.BeginObject();
  b.Key("time").Number(s.time);
  b.Key("devices_polled").Uint(s.devices.size());
  b.Key("reloads").Uint(s.process.reloads);
  b.Key("readings_dropped").Uint(outputs_ ? outputs_->dropped() : 0);
  // The audit file's lines: written whole, or lost (and counted here).
  b.Key("write_audit_lines").Uint(audit_.written());
  b.Key("write_audit_lines_lost").Uint(audit_.lost());
  AddOutputsJson(b, s.outputs);
  b.Key("devices").BeginArray();
  for (const DeviceSnapshot& d : s.devices) {
    const DeviceCounters& c = d.counters;
    b.BeginObject();
    b.Member("name", d.name);
    b.Member("line", d.line);
    b.Member("health", DeviceHealthName(d.health));
    AddCounterMembers(b, c);
    b.Key("latency_sum_s").Number(c.latency.sum_s);
    b.Key("last_success_time").Number(d.last_success_time);
    b.Member("last_status", d.last_status_name);
    // The newest failed request and why, in words ("" when none failed).
    b.Member("last_error", d.recent_errors.empty()
                               ? std::string()
                               : d.recent_errors.back().request + ": " +
                                     d.recent_errors.back().status_name +
                                     (d.recent_errors.back().detail.empty()
                                          ? std::string()
                                          : " (" + d.recent_errors.back().detail + ")"));
    // Writes by point, then status name: {"sp": {"ok": 3, "too soon": 1}}.
    b.Key("writes").BeginObject();
    const std::string* open_point = nullptr;
    for (const auto& [key, n] : c.writes_by_point_status) {
      if (open_point == nullptr || key.first != *open_point) {
        if (open_point != nullptr) {
          b.EndObject();
        }
        b.Key(key.first.c_str()).BeginObject();
        open_point = &key.first;
      }
      b.Key(key.second.c_str()).Uint(n);
    }
    if (open_point != nullptr) {
      b.EndObject();
    }
    b.EndObject();
    b.EndObject();
    total.Add(c);
  }
  b.EndArray();
  b.Key("total").BeginObject();
  b.Key("polls").Uint(total.polls);
  b.Key("successes").Uint(total.successes);
  b.Key("failures").Uint(total.failures);
  b.Key("on_time").Uint(total.on_time);
  b.Key("overruns").Uint(total.overruns);
  b.Key("fenced_slots").Uint(total.fenced_slots);
  b.Key("requests").Uint(total.requests);
  b.Key("latency_sum_s").Number(total.latency.sum_s);
  b.Key("failures_by_status").BeginObject();
  for (const auto& [name, n] : total.failures_by_status) {
    b.Key(name.c_str()).Uint(n);
  }
  b.EndObject();
  b.EndObject();
  b.EndObject();
  return b.text();
}

std::string Daemon::OnceSummary() const {
  SnapshotOptions lean;
  lean.points = false;
  lean.errors = false;
  const FleetSnapshot s = state_.Snapshot(lean);
  std::size_t ok = 0;
  std::string failed;
  std::size_t failures = 0;
  for (const DeviceSnapshot& d : s.devices) {
    if (d.counters.polls > 0 && d.counters.failures == 0) {
      ++ok;
      continue;
    }
    if (++failures <= 20) {
      failed += (failed.empty() ? ": " : ", ") + d.name + " (" +
                (d.counters.polls == 0 ? std::string("not polled") : d.last_status_name) + ")";
    }
  }
  if (failures > 20) {
    failed += ", ...";
  }
  return "dravikd: " + std::to_string(s.devices.size()) +
         " device(s) polled once: " + std::to_string(ok) + " ok, " + std::to_string(failures) +
         " failed" + failed;
}

bool Daemon::WriteStats(const std::string& path, std::string* error) const {
  const std::string json = StatsJson() + "\n";
  GError* gerror = nullptr;
  if (g_file_set_contents(path.c_str(), json.data(), static_cast<gssize>(json.size()), &gerror) ==
      0) {
    *error = gerror != nullptr ? gerror->message : "cannot write " + path;
    g_clear_error(&gerror);
    return false;
  }
  return true;
}

}  // namespace dravik::daemon
