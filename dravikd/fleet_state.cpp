#include "dravikd/fleet_state.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>

#include "common/shared_by_content.h"
#include "dravikd/write_queue.h"

namespace dravik::daemon {

const char* DeviceHealthName(DeviceHealth health) {
  switch (health) {
    case DeviceHealth::kStarting:
      return "starting";
    case DeviceHealth::kOk:
      return "ok";
    case DeviceHealth::kFailing:
      return "failing";
    case DeviceHealth::kBackoff:
      return "backoff";
  }
  return "?";
}

void LatencyHistogram::Add(double seconds) {
  std::size_t bucket = 0;
  while (bucket < kBoundsS.size() && seconds > kBoundsS[bucket]) {
    ++bucket;
  }
  ++counts[bucket];
  ++count;
  sum_s += seconds;
}

void LatencyHistogram::Add(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] += other.counts[i];
  }
  count += other.count;
  sum_s += other.sum_s;
}

void DeviceCounters::Add(const DeviceCounters& other) {
  // The binding names every field: a counter added to DeviceCounters does
  // not compile here until it is summed.
  const auto& [add_polls, add_successes, add_failures, add_requests, add_request_failures,
               add_retries, add_overruns, add_on_time, add_probes, add_fenced_slots, add_by_status,
               add_by_code, add_latency, add_writes] = other;
  polls += add_polls;
  successes += add_successes;
  failures += add_failures;
  requests += add_requests;
  request_failures += add_request_failures;
  retries += add_retries;
  overruns += add_overruns;
  on_time += add_on_time;
  probes += add_probes;
  fenced_slots += add_fenced_slots;
  for (const auto& [status, n] : add_by_status) {
    failures_by_status[status] += n;
  }
  for (const auto& [code, n] : add_by_code) {
    exceptions_by_code[code] += n;
  }
  latency.Add(add_latency);
  for (const auto& [key, n] : add_writes) {
    writes_by_point_status[key] += n;
  }
}

namespace {

// The one copy of a name of a fixed set (a point's type or kind) for the
// whole process: records keep a pointer to it. The set grows only by the
// distinct names in use.
const char* InternName(const std::string& name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  const std::lock_guard lock(mutex);
  return names.insert(name).first->c_str();
}

// A description of a device's points, shared by every record of the same
// (a fleet of one meter model holds one).
using PointsKey = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;

common::SharedByContent<PointsKey, std::vector<PointInfo>>& PointsTable() {
  // Never destroyed: records may outlive statics.
  static auto* table = new common::SharedByContent<PointsKey, std::vector<PointInfo>>;
  return *table;
}

}  // namespace

std::size_t PointDescriptionsHeld() { return PointsTable().held(); }

DeviceRecord::DeviceRecord(DeviceSnapshot initial, std::size_t history, std::size_t errors,
                           std::vector<std::vector<std::size_t>> requests)
    : name_(initial.name), writes_(std::make_shared<WriteQueue>()) {
  const std::size_t points = initial.points.size();
  PointsKey key;
  key.reserve(points);
  for (const PointState& p : initial.points) {
    key.emplace_back(p.name, p.unit, p.type, p.kind);
  }
  info_ = PointsTable().Get(std::move(key), [&initial] {
    auto info = std::make_shared<std::vector<PointInfo>>();
    info->reserve(initial.points.size());
    for (const PointState& p : initial.points) {
      info->push_back(PointInfo{p.name, p.unit, InternName(p.type), InternName(p.kind)});
    }
    return std::shared_ptr<const std::vector<PointInfo>>(std::move(info));
  });
  live_.points.reserve(points);
  for (PointState& p : initial.points) {
    PointLive l;
    l.has_value = p.has_value;
    l.value = std::move(p.value);
    l.value_time = p.value_time;
    l.status = p.status;
    l.status_name = InternName(p.status_name);
    live_.points.push_back(std::move(l));
  }
  if (requests.empty()) {
    for (std::size_t i = 0; i < points; ++i) {
      requests.push_back({i});
    }
  }
  live_.history = HistoryRing(history, points, requests);
  live_.device = std::move(initial);
  live_.device.points.clear();
  live_.device.points.shrink_to_fit();
  live_.device.recent_errors.clear();
  live_.errors = Ring<RecentError>(errors);
}

DeviceSnapshot DeviceRecord::Copy(const SnapshotOptions& options) const {
  const std::lock_guard lock(mutex_);
  DeviceSnapshot out = live_.device;
  if (options.points) {
    out.points.reserve(live_.points.size());
    for (std::size_t i = 0; i < live_.points.size(); ++i) {
      const PointInfo& info = (*info_)[i];
      const PointLive& l = live_.points[i];
      PointState& p = out.points.emplace_back();
      p.name = info.name;
      p.unit = info.unit;
      p.type = info.type;
      p.kind = info.kind;
      p.has_value = l.has_value;
      p.value = l.value;
      p.value_time = l.value_time;
      p.status = l.status;
      p.status_name = l.status_name;
      if (options.history) {
        p.history = live_.history.Samples(i);
      }
    }
  }
  if (options.errors) {
    out.recent_errors = live_.errors.Items();
    out.recent_writes = live_.writes.Items();
  }
  return out;
}

void DeviceRecord::Touch() {
  if (FleetState* owner = owner_.load(std::memory_order_acquire); owner != nullptr) {
    owner->Touch();
  }
}

void LineRecord::AddExchange(bool failed, double seconds) {
  const std::lock_guard lock(mutex_);
  ++data_.exchanges;
  data_.failures += failed ? 1 : 0;
  data_.busy_s += seconds;
}

void LineRecord::SetDevices(std::vector<std::string> devices) {
  const std::lock_guard lock(mutex_);
  data_.devices = std::move(devices);
}

LineSnapshot LineRecord::Copy() const {
  const std::lock_guard lock(mutex_);
  return data_;
}

FleetSnapshot FleetState::Snapshot(const SnapshotOptions& options) const {
  return Snapshot(options, DeviceFilter{});
}

std::uint64_t FleetState::generation() const { return generation_.load(); }

void FleetState::Touch() { generation_.fetch_add(1, std::memory_order_relaxed); }

void FleetState::SetFleet(std::vector<std::shared_ptr<LineRecord>> lines,
                          std::vector<std::shared_ptr<DeviceRecord>> devices,
                          std::function<std::string()> plan_json) {
  {
    const std::unique_lock lock(mutex_);
    for (auto& device : devices) {
      device->owner_.store(this, std::memory_order_release);
    }
    lines_ = std::move(lines);
    devices_ = std::move(devices);
    plan_json_ = std::move(plan_json);
    process_.devices = devices_.size();
    process_.lines = lines_.size();
  }
  Touch();
}

void FleetState::SetOutputsSource(std::function<std::vector<OutputSnapshot>()> source) {
  outputs_source_ = std::move(source);
}

void FleetState::SetEventLoopsSource(std::function<EventLoopCounters()> source) {
  event_loops_source_ = std::move(source);
}

void FleetState::UpdateProcess(const std::function<void(ProcessSnapshot&)>& change) {
  {
    const std::unique_lock lock(mutex_);
    change(process_);
  }
  Touch();
}

// Filtered snapshots: the page of devices a DeviceFilter picks.

bool DeviceRecord::Matches(const DeviceFilter& filter) const {
  if (!filter.device.empty() && filter.device != name_) {
    return false;
  }
  if (filter.line.empty() && !filter.failing_only) {
    return true;  // no need of the live state, nor of its lock
  }
  const std::lock_guard lock(mutex_);
  const DeviceSnapshot& d = live_.device;
  return (filter.line.empty() || filter.line == d.line) &&
         (!filter.failing_only || d.health == DeviceHealth::kFailing ||
          d.health == DeviceHealth::kBackoff);
}

FleetSnapshot FleetState::Snapshot(const SnapshotOptions& options,
                                   const DeviceFilter& filter) const {
  FleetSnapshot out;
  out.time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (outputs_source_) {
    out.outputs = outputs_source_();
  }
  const EventLoopCounters event_loops =
      event_loops_source_ ? event_loops_source_() : EventLoopCounters{};
  // Under one lock with the page, so that a reload cannot come between.
  const std::shared_lock lock(mutex_);
  out.generation = generation_.load();
  out.process = process_;
  out.process.event_loops = event_loops;
  out.plan_json = plan_json_;
  out.lines.reserve(lines_.size());
  for (const auto& line : lines_) {
    out.lines.push_back(line->Copy());
  }
  // Without a filter, options.device (the older way to ask for one device)
  // picks; with one, the filter alone does.
  const bool paged = filter.Any();
  DeviceFilter pick = filter;
  if (!paged) {
    pick.device = options.device;
  }
  out.devices.reserve(!pick.device.empty() ? 1
                      : paged              ? std::min(filter.limit, devices_.size())
                                           : devices_.size());
  for (const auto& device : devices_) {
    if (!device->Matches(pick)) {
      continue;
    }
    if (!paged) {
      out.devices.push_back(device->Copy(options));
      continue;
    }
    const std::size_t index = out.devices_matched++;
    if (index >= filter.offset && index - filter.offset < filter.limit) {
      out.devices.push_back(device->Copy(options));
    }
  }
  return out;
}

}  // namespace dravik::daemon
