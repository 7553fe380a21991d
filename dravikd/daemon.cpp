#include "dravikd/daemon.h"

#include <sched.h>

#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include <iterator>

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
  d->state_.UpdateProcess([&](ProcessSnapshot& p) {
    p.start_time = WallNow();
    p.fleet_file = options.fleet_file;
    p.shard = options.shard;
    p.shards = options.shards;
    p.fleet_devices = d->fleet_.devices_in_file;
  });
  return d;
}

Daemon::~Daemon() { Stop(); }

std::shared_ptr<DeviceRecord> Daemon::NewRecord(const DeviceSpec& d) const {
  DeviceSnapshot s;
  s.name = d.name;
  s.line = d.line;
  s.interval_s = d.interval_ms / 1000.0;
  s.phase_s = d.phase_ms / 1000.0;
  s.requests_planned = d.requests.size();
  for (const PointSpec& p : d.points) {
    PointState ps;
    ps.name = p.name;
    ps.unit = p.unit;
    ps.type = common::TypeName(p.layout.type);
    ps.kind = PointKindName(p.kind);
    s.points.push_back(std::move(ps));
  }
  return std::make_shared<DeviceRecord>(std::move(s), static_cast<std::size_t>(fleet_.history),
                                        static_cast<std::size_t>(fleet_.recent_errors));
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

FiberLoop* Daemon::LoopFor(
    const LineSpec& line,
    const std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>>& devices,
    std::string* error) {
  if (options_.engine != DaemonOptions::Engine::kEvents ||
      line.transport.kind != host::TransportConfig::Kind::kTcp) {
    return nullptr;
  }
  for (const auto& [d, record] : devices) {
    const bool transit = !d.transit.empty() || std::any_of(d.requests.begin(), d.requests.end(),
                                                           [](const RequestSpec& r) {
                                                             return r.kind == PointKind::kRtu;
                                                           });
    if (transit) {
      return nullptr;
    }
  }
  if (loops_.empty()) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // At most kMaxLoops: each takes two descriptors from dravikd's reserve.
    constexpr int kMaxLoops = 4;
    const int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0
                          ? std::clamp(CPU_COUNT(&cpus), 1, kMaxLoops)
                          : 1;
    for (int i = 0; i < count; ++i) {
      auto loop = std::make_unique<FiberLoop>();
      if (!loop->Start(error)) {
        break;
      }
      loops_.push_back(std::move(loop));
    }
    if (loops_.empty()) {
      return nullptr;
    }
  }
  return loops_[next_loop_++ % loops_.size()].get();
}

bool Daemon::StartLine(LineWorker* worker, FiberLoop* loop, std::string* error) const {
  return worker->Start(loop != nullptr ? options_.fiber_stack_bytes : options_.stack_bytes, error,
                       loop);
}

bool Daemon::Start(std::string* error) {
  std::map<std::string, FiberLoop*> loops;
  for (const LineSpec& l : fleet_.lines) {
    LineSnapshot ls;
    ls.name = l.name;
    ls.kind = l.transport.kind == host::TransportConfig::Kind::kSerial ? "serial" : "tcp";
    ls.endpoint = l.Endpoint();
    std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> devices;
    for (const std::size_t di : l.devices) {
      const DeviceSpec& d = fleet_.devices[di];
      ls.devices.push_back(d.name);
      auto record = NewRecord(d);
      devices_[d.name] = Kept{d.Fingerprint(), l.Endpoint(), record};
      devices.emplace_back(d, record);
    }
    auto worker = std::make_unique<LineWorker>(l, std::make_shared<LineRecord>(ls), &module_->api(),
                                               PolicyOf(fleet_), outputs_.get());
    if (options_.once) {
      worker->set_once();
    }
    loops[l.name] = LoopFor(l, devices, error);
    worker->Replace(std::move(devices), PolicyOf(fleet_));
    lines_[l.name] = std::move(worker);
  }
  Publish();
  for (auto& [name, worker] : lines_) {
    if (!StartLine(worker.get(), loops[name], error)) {
      Stop();
      return false;
    }
  }
  state_.UpdateProcess([](ProcessSnapshot& p) { p.up = true; });
  return true;
}

bool Daemon::Reload(std::string* error) {
  Fleet next;
  if (!LoadFleet(options_.fleet_file, &next, error)) {
    state_.UpdateProcess([](ProcessSnapshot& p) { ++p.reload_failures; });
    return false;
  }
  KeepShard(&next, options_.shard, options_.shards);
  if (next.outputs.jsonl != fleet_.outputs.jsonl || next.outputs.csv != fleet_.outputs.csv ||
      next.outputs.mqtt.enabled != fleet_.outputs.mqtt.enabled ||
      next.outputs.mqtt.topic != fleet_.outputs.mqtt.topic ||
      next.outputs.mqtt.host != fleet_.outputs.mqtt.host ||
      next.outputs.mqtt.port != fleet_.outputs.mqtt.port || next.module != fleet_.module) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%s: outputs and module take effect at the next start, not on a reload",
                     options_.fleet_file.c_str());
  }
  next.outputs = fleet_.outputs;
  next.module = fleet_.module;
  std::map<std::string, Kept> devices;
  std::map<std::string, std::unique_ptr<LineWorker>> lines;
  std::size_t kept = 0;
  for (const LineSpec& l : next.lines) {
    std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceRecord>>> list;
    LineSnapshot ls;
    ls.name = l.name;
    ls.kind = l.transport.kind == host::TransportConfig::Kind::kSerial ? "serial" : "tcp";
    ls.endpoint = l.Endpoint();
    for (const std::size_t di : l.devices) {
      const DeviceSpec& d = next.devices[di];
      ls.devices.push_back(d.name);
      const auto old = devices_.find(d.name);
      std::shared_ptr<DeviceRecord> record;
      if (old != devices_.end() && old->second.fingerprint == d.Fingerprint() &&
          old->second.endpoint == l.Endpoint()) {
        record = old->second.record;
        ++kept;
      } else {
        record = NewRecord(d);
      }
      devices[d.name] = Kept{d.Fingerprint(), l.Endpoint(), record};
      list.emplace_back(d, record);
    }
    auto found = lines_.find(l.name);
    FiberLoop* loop = LoopFor(l, list, error);
    // A line whose devices now need the other engine starts anew.
    if (found != lines_.end() && found->second->settings().Endpoint() == l.Endpoint() &&
        found->second->on_loop() == (loop != nullptr)) {
      found->second->Replace(std::move(list), PolicyOf(next));
      lines[l.name] = std::move(found->second);
      lines_.erase(found);
    } else {
      auto worker = std::make_unique<LineWorker>(l, std::make_shared<LineRecord>(ls),
                                                 &module_->api(), PolicyOf(next), outputs_.get());
      worker->Replace(std::move(list), PolicyOf(next));
      if (!StartLine(worker.get(), loop, error)) {
        // The new line cannot run: keep what runs, stop what was started.
        for (auto& [name, w] : lines) {
          if (lines_.count(name) == 0 && w) {
            lines_[name] = std::move(w);
          }
        }
        state_.UpdateProcess([](ProcessSnapshot& p) { ++p.reload_failures; });
        return false;
      }
      lines[l.name] = std::move(worker);
    }
  }
  // Lines left over have no device any more.
  std::vector<DeviceStatus> gone;
  for (auto& [name, worker] : lines_) {
    worker->RequestStop();
  }
  for (auto& [name, worker] : lines_) {
    worker->Join();
    for (const DeviceStatus& s : worker->Statuses()) {
      gone.push_back(DeviceStatus{s.device, s.line, false});
    }
  }
  for (const auto& [name, k] : devices_) {
    if (devices.count(name) == 0) {
      gone.push_back(DeviceStatus{name, "", false});
    }
  }
  ForgetRemovedTopics(next);
  lines_ = std::move(lines);
  devices_ = std::move(devices);
  const std::size_t total = next.devices.size();
  const std::size_t in_file = next.devices_in_file;
  fleet_ = std::move(next);
  Publish();
  state_.UpdateProcess([&](ProcessSnapshot& p) {
    ++p.reloads;
    p.last_reload_time = WallNow();
    p.fleet_devices = in_file;
  });
  g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE",
                   "%s reloaded: %zu device(s), %zu unchanged", options_.fleet_file.c_str(), total,
                   kept);
  return true;
}

// The MQTT topics the reloaded fleet no longer publishes: devices removed
// go offline and their retained values are cleared.
void Daemon::ForgetRemovedTopics(const Fleet& next) {
  if (!fleet_.outputs.mqtt.enabled) {
    return;
  }
  const FleetTopics before = TopicsOf(fleet_);
  const FleetTopics after = TopicsOf(next);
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
  stopped_ = true;
  RequestStop();
  std::vector<DeviceStatus> offline;
  for (auto& [name, worker] : lines_) {
    worker->Join();
    for (const DeviceStatus& s : worker->Statuses()) {
      offline.push_back(DeviceStatus{s.device, s.line, false});
    }
  }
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
  std::unique_ptr<JsonBuilder, decltype(&g_object_unref)> owner(json_builder_new(), g_object_unref);
  JsonBuilder* b = owner.get();
  auto num = [&](const char* name, double v) {
    json_builder_set_member_name(b, name);
    json_builder_add_double_value(b, v);
  };
  auto count = [&](const char* name, std::uint64_t v) {
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, static_cast<gint64>(v));
  };
  auto text = [&](const char* name, const std::string& v) {
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, v.c_str());
  };
  DeviceCounters total;
  json_builder_begin_object(b);
  num("time", s.time);
  count("devices_polled", s.devices.size());
  count("reloads", s.process.reloads);
  count("readings_dropped", outputs_ ? outputs_->dropped() : 0);
  AddOutputsJson(b, s.outputs);
  json_builder_set_member_name(b, "devices");
  json_builder_begin_array(b);
  for (const DeviceSnapshot& d : s.devices) {
    const DeviceCounters& c = d.counters;
    json_builder_begin_object(b);
    text("name", d.name);
    text("line", d.line);
    text("health", DeviceHealthName(d.health));
    count("polls", c.polls);
    count("successes", c.successes);
    count("failures", c.failures);
    count("on_time", c.on_time);
    count("overruns", c.overruns);
    count("probes", c.probes);
    count("retries", c.retries);
    count("requests", c.requests);
    count("request_failures", c.request_failures);
    num("latency_sum_s", c.latency.sum_s);
    num("last_success_time", d.last_success_time);
    text("last_status", d.last_status_name);
    // The newest failed request and why, in words ("" when none failed).
    text("last_error", d.recent_errors.empty()
                           ? std::string()
                           : d.recent_errors.back().request + ": " +
                                 d.recent_errors.back().status_name +
                                 (d.recent_errors.back().detail.empty()
                                      ? std::string()
                                      : " (" + d.recent_errors.back().detail + ")"));
    json_builder_set_member_name(b, "failures_by_status");
    json_builder_begin_object(b);
    for (const auto& [name, n] : c.failures_by_status) {
      count(name.c_str(), n);
      total.failures_by_status[name] += n;
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "exceptions_by_code");
    json_builder_begin_object(b);
    for (const auto& [code, n] : c.exceptions_by_code) {
      count(std::to_string(code).c_str(), n);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
    total.polls += c.polls;
    total.successes += c.successes;
    total.failures += c.failures;
    total.on_time += c.on_time;
    total.overruns += c.overruns;
    total.requests += c.requests;
    total.latency.sum_s += c.latency.sum_s;
  }
  json_builder_end_array(b);
  json_builder_set_member_name(b, "total");
  json_builder_begin_object(b);
  count("polls", total.polls);
  count("successes", total.successes);
  count("failures", total.failures);
  count("on_time", total.on_time);
  count("overruns", total.overruns);
  count("requests", total.requests);
  num("latency_sum_s", total.latency.sum_s);
  json_builder_set_member_name(b, "failures_by_status");
  json_builder_begin_object(b);
  for (const auto& [name, n] : total.failures_by_status) {
    count(name.c_str(), n);
  }
  json_builder_end_object(b);
  json_builder_end_object(b);
  json_builder_end_object(b);
  JsonNode* root = json_builder_get_root(b);
  gchar* out = json_to_string(root, FALSE);
  std::string result = out;
  g_free(out);
  json_node_unref(root);
  return result;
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
