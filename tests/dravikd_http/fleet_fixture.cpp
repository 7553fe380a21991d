#include "tests/dravikd_http/fleet_fixture.h"

#include <cmath>
#include <memory>
#include <string>

namespace dravik::testing {

using daemon::DeviceHealth;
using daemon::DeviceSnapshot;
using daemon::FleetSnapshot;
using daemon::LatencyHistogram;
using daemon::LineSnapshot;
using daemon::PointState;

namespace {

// `fast` answers within 1 ms, `slow` within 10 ms, `slowest` after 5 s.
LatencyHistogram Latency(std::uint64_t fast, std::uint64_t slow, std::uint64_t slowest) {
  LatencyHistogram h;
  for (std::uint64_t i = 0; i < fast; ++i) {
    h.Add(0.0008);
  }
  for (std::uint64_t i = 0; i < slow; ++i) {
    h.Add(0.004);
  }
  for (std::uint64_t i = 0; i < slowest; ++i) {
    h.Add(6.0);
  }
  return h;
}

PointState RealPoint(const char* name, const char* unit, double value, double time) {
  PointState p;
  p.name = name;
  p.unit = unit;
  p.type = "f32";
  p.kind = "holding";
  p.has_value = true;
  p.value.kind = common::Decoded::Kind::kReal;
  p.value.real = value;
  p.value.text = std::to_string(value);
  p.value_time = time;
  p.status = 0;
  p.status_name = "ok";
  for (int i = 0; i < 5; ++i) {
    p.history.push_back({time + (i - 4), value + (i - 4), 0});
  }
  return p;
}

}  // namespace

FleetSnapshot MakeFleetFixture() {
  FleetSnapshot fleet;
  fleet.time = 1767225600.25;
  fleet.generation = 42;
  fleet.process.up = true;
  fleet.process.fleet_file = "plant.json";
  fleet.process.start_time = 1767225000.0;
  fleet.process.devices = 3;
  fleet.process.lines = 2;
  fleet.process.fleet_devices = 6;
  fleet.process.reloads = 2;
  fleet.process.reload_failures = 1;
  fleet.process.shard = 1;
  fleet.process.shards = 2;
  fleet.process.event_loops = {2, 7, 1};
  fleet.plan_json = [] { return std::string(R"({"lines":[{"name":"gw-1"}]})"); };

  DeviceSnapshot boiler;
  boiler.name = "boiler \"B1\"";
  boiler.line = "gw-1";
  boiler.health = DeviceHealth::kOk;
  boiler.last_status = 0;
  boiler.last_status_name = "ok";
  boiler.interval_s = 1.0;
  boiler.last_latency_s = 0.0007;
  boiler.counters.polls = 120;
  boiler.counters.successes = 119;
  boiler.counters.failures = 1;
  boiler.counters.requests = 240;
  boiler.counters.request_failures = 1;
  boiler.counters.failures_by_status = {{"receive timeout", 1}};
  boiler.counters.retries = 1;
  boiler.counters.latency = Latency(230, 9, 1);
  boiler.last_success_time = 1767225600.0;
  boiler.points.push_back(RealPoint("temperature", "°C", 71.5, 1767225600.0));
  boiler.points.push_back(RealPoint("path\\to\nnext", "bar", 2.25, 1767225600.0));
  // An f32 as read: the double that holds the float nearest 230.2.
  boiler.points.push_back(RealPoint("voltage", "V", static_cast<double>(230.2F), 1767225600.0));
  PointState label;
  label.name = "label";
  label.type = "string";
  label.kind = "holding";
  label.has_value = true;
  label.value.kind = common::Decoded::Kind::kText;
  label.value.text = "BOILER-1";
  label.value_time = 1767225600.0;
  label.status = 0;
  label.history.push_back({1767225600.0, NAN, 0});
  boiler.points.push_back(label);
  PointState count;
  count.name = "starts";
  count.type = "u32";
  count.kind = "input";
  count.has_value = true;
  count.value.kind = common::Decoded::Kind::kInteger;
  count.value.integer = 4000000000;
  count.value.text = "4000000000";
  count.value_time = 1767225600.0;
  count.status = 0;
  boiler.points.push_back(count);
  PointState alarms;  // a whole bits word: text, and a 16-bit value
  alarms.name = "alarms";
  alarms.type = "bits";
  alarms.kind = "holding";
  alarms.has_value = true;
  alarms.value.kind = common::Decoded::Kind::kText;
  alarms.value.integer = 5;
  alarms.value.real = 5.0;
  alarms.value.text = "0000000000000101";
  alarms.value_time = 1767225600.0;
  alarms.status = 0;
  boiler.points.push_back(alarms);

  DeviceSnapshot pump;
  pump.name = "pump";
  pump.line = "gw-1";
  pump.health = DeviceHealth::kBackoff;
  pump.last_status = 104;
  pump.last_status_name = "receive timeout";
  pump.consecutive_failures = 7;
  pump.backoff_level = 3;
  pump.backoff_s = 8.0;
  pump.interval_s = 0.5;
  pump.counters.polls = 40;
  pump.counters.successes = 30;
  pump.counters.failures = 10;
  pump.counters.requests = 40;
  pump.counters.request_failures = 10;
  pump.counters.failures_by_status = {{"receive timeout", 7}, {"device exception", 3}};
  pump.counters.exceptions_by_code = {{2, 3}};
  pump.counters.retries = 14;
  pump.counters.overruns = 2;
  pump.counters.probes = 4;
  pump.counters.fenced_slots = 5;
  pump.counters.latency = Latency(20, 10, 10);
  pump.last_success_time = 1767225590.5;
  pump.recent_errors.push_back(
      {1767225595.0, 15, "device exception", "x04 100+2", "exception 2 (illegal data address)"});
  pump.recent_errors.push_back({1767225599.0, 104, "receive timeout", "x03 0+10", ""});
  PointState flow = RealPoint("flow", "m3/h", -3.5e-7, 1767225590.5);
  flow.status = 104;
  flow.status_name = "receive timeout";
  flow.history.push_back({1767225599.0, NAN, 104});
  pump.points.push_back(flow);

  DeviceSnapshot meter;
  meter.name = "meter";
  meter.line = "serial-A";
  meter.health = DeviceHealth::kStarting;
  meter.interval_s = 10.0;
  PointState energy;
  energy.name = "energy";
  energy.unit = "kWh";
  energy.type = "u64";
  energy.kind = "input";
  meter.points.push_back(energy);

  LineSnapshot gw;
  gw.name = "gw-1";
  gw.kind = "tcp";
  gw.endpoint = "tcp 127.0.0.1:1502";
  gw.devices = {boiler.name, pump.name};
  gw.exchanges = 280;
  gw.failures = 11;
  gw.busy_s = 61.25;
  LineSnapshot serial;
  serial.name = "serial-A";
  serial.kind = "serial";
  serial.endpoint = "serial /dev/ttyUSB0 9600 8N1";
  serial.devices = {meter.name};

  fleet.devices = {boiler, pump, meter};
  fleet.lines = {gw, serial};
  return fleet;
}

void LoadFleetFixture(daemon::FleetState& state) {
  const FleetSnapshot fleet = MakeFleetFixture();
  std::vector<std::shared_ptr<daemon::LineRecord>> lines;
  for (const auto& line : fleet.lines) {
    lines.push_back(std::make_shared<daemon::LineRecord>(line));
  }
  std::vector<std::shared_ptr<daemon::DeviceRecord>> devices;
  for (const auto& device : fleet.devices) {
    auto record = std::make_shared<daemon::DeviceRecord>(device, 300, 16);
    record->Update([&](daemon::DeviceLive& live) {
      for (std::size_t i = 0; i < device.points.size(); ++i) {
        for (const auto& sample : device.points[i].history) {
          live.history.Push(i, {&sample, 1});
        }
      }
      for (const auto& error : device.recent_errors) {
        live.errors.Push(error);
      }
    });
    devices.push_back(record);
  }
  state.SetFleet(lines, devices, fleet.plan_json);
  state.UpdateProcess([&](daemon::ProcessSnapshot& process) { process = fleet.process; });
}

}  // namespace dravik::testing
