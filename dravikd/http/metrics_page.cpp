#include "dravikd/http/metrics_page.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "dravikd/http/cluster_view.h"
#include "dravikd/http/exposition_writer.h"
#include "dravikd/http/line_totals.h"
#include "wire/names.h"

namespace dravik::daemon::http {

using daemon::DeviceCounters;
using daemon::DeviceHealth;
using daemon::FleetSnapshot;

namespace {

constexpr std::array<DeviceHealth, 4> kHealths = {DeviceHealth::kStarting, DeviceHealth::kOk,
                                                  DeviceHealth::kFailing, DeviceHealth::kBackoff};

// One labelled set of counters: a device (labels device, line) or a line.
struct CounterSet {
  std::vector<Label> labels;
  const DeviceCounters* counters;
  double last_success_time;
};

std::vector<double> Bounds() {
  return {daemon::LatencyHistogram::kBoundsS.begin(), daemon::LatencyHistogram::kBoundsS.end()};
}

// The families that devices and lines share, under `prefix` ("dravikd_device"
// or "dravikd_line"); `subject` ends each help text. `histogram`: the latency
// histogram too (sixteen series a set, the largest family).
void WriteCounterFamilies(ExpositionWriter& out, const std::string& prefix,
                          const std::string& subject, const std::vector<CounterSet>& sets,
                          bool histogram) {
  const auto simple = [&](const char* suffix, const std::string& help, auto field) {
    const std::string name = prefix + suffix;
    out.Family(name, "counter", help + ", " + subject);
    for (const auto& set : sets) {
      out.Sample(name, set.labels, field(*set.counters));
    }
  };
  simple("_polls_total", "Polls started (each request of the device once)",
         [](const DeviceCounters& c) { return c.polls; });
  simple("_poll_successes_total", "Polls whose every request succeeded",
         [](const DeviceCounters& c) { return c.successes; });
  simple("_poll_failures_total", "Polls with at least one failed request",
         [](const DeviceCounters& c) { return c.failures; });
  simple("_requests_total", "Requests sent (merged requests times polls)",
         [](const DeviceCounters& c) { return c.requests; });

  std::string name = prefix + "_request_failures_total";
  out.Family(name, "counter", "Failed requests by the status name of the failure, " + subject);
  for (const auto& set : sets) {
    for (const auto& [status, count] : set.counters->failures_by_status) {
      std::vector<Label> labels = set.labels;
      labels.emplace_back("status", status);
      out.Sample(name, labels, count);
    }
  }

  name = prefix + "_exceptions_total";
  out.Family(name, "counter", "MODBUS exception answers by exception code, " + subject);
  for (const auto& set : sets) {
    for (const auto& [code, count] : set.counters->exceptions_by_code) {
      const std::string code_text = std::to_string(code);
      std::vector<Label> labels = set.labels;
      labels.emplace_back("code", code_text);
      labels.emplace_back("name", wire::ExceptionName(static_cast<std::uint8_t>(code)));
      out.Sample(name, labels, count);
    }
  }

  simple("_retries_total", "Polls repeated at once after a failure",
         [](const DeviceCounters& c) { return c.retries; });
  simple("_overruns_total", "Polls that started more than 50 ms after their slot",
         [](const DeviceCounters& c) { return c.overruns; });
  simple("_probes_total", "Polls made while backing off",
         [](const DeviceCounters& c) { return c.probes; });
  simple("_fenced_slots_total",
         "Slots that passed unpolled because this instance was fenced (its etcd lease not known "
         "to be alive)",
         [](const DeviceCounters& c) { return c.fenced_slots; });

  if (histogram) {
    name = prefix + "_exchange_duration_seconds";
    out.Family(name, "histogram",
               "Time from the start of a request to its answer or its failure, " + subject);
    const std::vector<double> bounds = Bounds();
    for (const auto& set : sets) {
      const auto& h = set.counters->latency;
      out.Histogram(name, set.labels, bounds, {h.counts.begin(), h.counts.end()}, h.sum_s, h.count);
    }
  }

  name = prefix + "_last_success_timestamp_seconds";
  out.Family(name, "gauge", "Unix time of the last successful poll, " + subject);
  for (const auto& set : sets) {
    if (set.last_success_time > 0) {
      out.Sample(name, set.labels, set.last_success_time);
    }
  }
}

void WriteProcess(ExpositionWriter& out, const FleetSnapshot& fleet, const std::string& version) {
  const auto& p = fleet.process;
  const auto gauge = [&](const char* name, const char* help, double value) {
    out.Family(name, "gauge", help);
    out.Sample(name, {}, value);
  };
  const auto counter = [&](const char* name, const char* help, std::uint64_t value) {
    out.Family(name, "counter", help);
    out.Sample(name, std::vector<Label>{}, value);
  };
  gauge("dravikd_up", "1 while the poller polls (0 while it starts or stops)", p.up ? 1.0 : 0.0);
  out.Family("dravikd_build_info", "gauge", "The poller's version and shard, as labels");
  const std::string shard = std::to_string(p.shard);
  const std::string shards = std::to_string(p.shards);
  out.Sample("dravikd_build_info", {{"version", version}, {"shard", shard}, {"shards", shards}},
             1.0);
  gauge("dravikd_start_time_seconds", "Unix time the poller started", p.start_time);

  std::size_t points = 0;
  for (const auto& device : fleet.devices) {
    points += device.points.size();
  }
  gauge("dravikd_fleet_lines", "Lines this instance polls", static_cast<double>(p.lines));
  gauge("dravikd_fleet_devices", "Devices this instance polls (its shard of the fleet)",
        static_cast<double>(p.devices));
  gauge("dravikd_fleet_file_devices", "Devices in the fleet file, every shard",
        static_cast<double>(p.fleet_devices));
  gauge("dravikd_fleet_points", "Points this instance reads", static_cast<double>(points));
  counter("dravikd_reloads_total", "Fleet files taken on SIGHUP", p.reloads);
  counter("dravikd_reload_failures_total", "Fleet files refused on SIGHUP (the fleet stayed)",
          p.reload_failures);
  if (p.last_reload_time > 0) {
    gauge("dravikd_last_reload_timestamp_seconds", "Unix time of the last reload",
          p.last_reload_time);
  }
  gauge("dravikd_event_loops", "Event loops running lines (0 with the thread engine)",
        static_cast<double>(p.event_loops.loops));
  counter("dravikd_event_loop_stack_waits_total",
          "Line steps that waited for a stack: every stack of their event loop was in use",
          p.event_loops.stack_waits);
  counter("dravikd_event_loop_long_resumes_total",
          "Times a line held its event loop for 100 ms or more (the loop's other lines waited)",
          p.event_loops.long_resumes);
}

// A whole bits word is text elsewhere ("0000000000000101") and its 16-bit
// value here.
bool HasMetricNumber(const daemon::PointState& point) {
  return HasNumber(point) || point.type == "bits";
}

double MetricNumber(const daemon::PointState& point) {
  return point.type == "bits" ? point.value.real : PublishedNumber(point);
}

void WritePoints(ExpositionWriter& out, const FleetSnapshot& fleet) {
  out.Family("dravikd_point_value", "gauge",
             "A point's value, scaled, in its unit, while its last read succeeded");
  for (const auto& device : fleet.devices) {
    for (const auto& point : device.points) {
      // A failed read drops the sample, so that Prometheus marks the series
      // stale instead of showing the old value for ever.
      if (point.has_value && point.status == 0 && HasMetricNumber(point)) {
        out.Sample("dravikd_point_value",
                   {{"device", device.name}, {"point", point.name}, {"unit", point.unit}},
                   MetricNumber(point));
      }
    }
  }
  out.Family("dravikd_point_read_timestamp_seconds", "gauge",
             "Unix time of a point's last good read");
  for (const auto& device : fleet.devices) {
    for (const auto& point : device.points) {
      if (point.has_value) {
        out.Sample("dravikd_point_read_timestamp_seconds",
                   {{"device", device.name}, {"point", point.name}}, point.value_time);
      }
    }
  }
}

void WriteDeviceGauges(ExpositionWriter& out, const FleetSnapshot& fleet) {
  out.Family("dravikd_device_up", "gauge",
             "1 if the device's last poll succeeded, 0 otherwise (also before the first)");
  for (const auto& device : fleet.devices) {
    out.Sample("dravikd_device_up", {{"device", device.name}, {"line", device.line}},
               device.last_status == 0 ? 1.0 : 0.0);
  }
  out.Family("dravikd_device_state", "gauge",
             "1 for the device's state (starting, ok, failing, backoff), 0 for the others");
  for (const auto& device : fleet.devices) {
    for (const DeviceHealth health : kHealths) {
      out.Sample("dravikd_device_state",
                 {{"device", device.name},
                  {"line", device.line},
                  {"state", daemon::DeviceHealthName(health)}},
                 device.health == health ? 1.0 : 0.0);
    }
  }
  const auto gauge = [&](const char* name, const char* help, auto field) {
    out.Family(name, "gauge", help);
    for (const auto& device : fleet.devices) {
      out.Sample(name, {{"device", device.name}, {"line", device.line}}, field(device));
    }
  };
  gauge("dravikd_device_backoff", "1 while the device is backed off and only probed",
        [](const daemon::DeviceSnapshot& d) {
          return d.health == DeviceHealth::kBackoff ? 1.0 : 0.0;
        });
  gauge("dravikd_device_backoff_delay_seconds",
        "The current wait between probes of a backed-off device, 0 otherwise",
        [](const daemon::DeviceSnapshot& d) { return d.backoff_s; });
  gauge(
      "dravikd_device_consecutive_failures", "Failed polls in a row",
      [](const daemon::DeviceSnapshot& d) { return static_cast<double>(d.consecutive_failures); });
  gauge("dravikd_device_poll_interval_seconds", "The device's poll interval",
        [](const daemon::DeviceSnapshot& d) { return d.interval_s; });
  gauge("dravikd_device_last_poll_duration_seconds",
        "How long the last poll took, every request of it",
        [](const daemon::DeviceSnapshot& d) { return d.last_latency_s; });
}

// What became of the readings handed to each output (labels output, target).
void WriteOutputs(ExpositionWriter& out, const FleetSnapshot& fleet) {
  const auto family = [&](const char* name, const char* type, const char* help, auto field,
                          bool connection_only) {
    out.Family(name, type, help);
    for (const auto& o : fleet.outputs) {
      if (!connection_only || o.connection) {
        out.Sample(name, {{"output", o.name}, {"target", o.target}}, field(o));
      }
    }
  };
  using daemon::OutputSnapshot;
  family(
      "dravikd_output_readings_total", "counter", "Readings handed to the output",
      [](const OutputSnapshot& o) { return static_cast<double>(o.readings); }, false);
  family(
      "dravikd_output_readings_written_total", "counter",
      "Readings the output wrote whole (MQTT: published)",
      [](const OutputSnapshot& o) { return static_cast<double>(o.written); }, false);
  family(
      "dravikd_output_readings_queued", "gauge", "Readings waiting for the output",
      [](const OutputSnapshot& o) { return static_cast<double>(o.queued); }, false);
  out.Family("dravikd_output_readings_lost_total", "counter",
             "Readings the output did not write, by reason");
  for (const auto& o : fleet.outputs) {
    for (const auto& [reason, n] : o.lost) {
      out.Sample("dravikd_output_readings_lost_total",
                 {{"output", o.name}, {"target", o.target}, {"reason", reason}},
                 static_cast<double>(n));
    }
  }
  family(
      "dravikd_output_connected", "gauge", "1 while the output is connected to its broker",
      [](const OutputSnapshot& o) { return o.connected ? 1.0 : 0.0; }, true);
  family(
      "dravikd_output_disconnects_total", "counter", "Connections to the broker lost",
      [](const OutputSnapshot& o) { return static_cast<double>(o.disconnects); }, true);
  family(
      "dravikd_output_published_total", "counter", "Values published (QoS 1, 2: acknowledged)",
      [](const OutputSnapshot& o) { return static_cast<double>(o.written); }, true);
  family(
      "dravikd_output_publish_failures_total", "counter",
      "Values the client library refused or lost with a connection",
      [](const OutputSnapshot& o) { return static_cast<double>(o.failed); }, true);
  family(
      "dravikd_output_dropped_total", "counter",
      "Values dropped from the output's full queue, the oldest first",
      [](const OutputSnapshot& o) { return static_cast<double>(o.dropped); }, true);
  family(
      "dravikd_output_in_flight", "gauge",
      "Messages handed to the client library and not yet confirmed",
      [](const OutputSnapshot& o) { return static_cast<double>(o.in_flight); }, true);
}

}  // namespace

bool HasNumber(const daemon::PointState& point) {
  if (point.value.kind != common::Decoded::Kind::kText) {
    return true;
  }
  return point.type == "f32" || point.type == "f64";
}

double PublishedNumber(const daemon::PointState& point) {
  return PublishedNumber(point.type, point.value.Number());
}

double PublishedNumber(const std::string& type, double value) {
  return type == "f32" ? common::FloatAsDecimal(static_cast<float>(value)) : value;
}

std::string RenderMetrics(const FleetSnapshot& fleet, const std::string& version,
                          bool device_histograms) {
  ExpositionWriter out;
  WriteProcess(out, fleet, version);
  WriteClusterMetrics(out, fleet.process.cluster);
  WritePoints(out, fleet);
  WriteDeviceGauges(out, fleet);
  WriteOutputs(out, fleet);

  std::vector<CounterSet> devices;
  devices.reserve(fleet.devices.size());
  for (const auto& device : fleet.devices) {
    devices.push_back({{{"device", device.name}, {"line", device.line}},
                       &device.counters,
                       device.last_success_time});
  }
  WriteCounterFamilies(out, "dravikd_device", "per device", devices, device_histograms);

  // Writes by point and status name, refusals included: a write asked of a
  // point is counted exactly once, under how it ended.
  out.Family("dravikd_point_writes_total", "counter",
             "Writes asked of a point, by how they ended (ok, not confirmed, too soon, ...)");
  for (const auto& device : fleet.devices) {
    for (const auto& [key, count] : device.counters.writes_by_point_status) {
      out.Sample("dravikd_point_writes_total",
                 {{"device", device.name}, {"point", key.first}, {"status", key.second}},
                 static_cast<double>(count));
    }
  }

  const auto totals = SumByLine(fleet);
  const LineTotals none;
  std::vector<CounterSet> lines;
  lines.reserve(fleet.lines.size());
  for (const auto& line : fleet.lines) {
    const auto found = totals.find(line.name);
    const LineTotals& t = found == totals.end() ? none : found->second;
    lines.push_back({{{"line", line.name}}, &t.counters, t.last_success_time});
  }
  WriteCounterFamilies(out, "dravikd_line", "per line (its devices together)", lines, true);

  const auto line_family = [&](const char* name, const char* type, const char* help, auto field) {
    out.Family(name, type, help);
    for (const auto& line : fleet.lines) {
      const auto found = totals.find(line.name);
      out.Sample(name, {{"line", line.name}},
                 field(line, found == totals.end() ? none : found->second));
    }
  };
  line_family("dravikd_line_exchanges_total", "counter", "Exchanges the line carried",
              [](const daemon::LineSnapshot& l, const LineTotals&) {
                return static_cast<double>(l.exchanges);
              });
  line_family("dravikd_line_exchange_failures_total", "counter", "Exchanges that failed",
              [](const daemon::LineSnapshot& l, const LineTotals&) {
                return static_cast<double>(l.failures);
              });
  line_family("dravikd_line_busy_seconds_total", "counter",
              "Time the line spent in exchanges (it carries one at a time)",
              [](const daemon::LineSnapshot& l, const LineTotals&) { return l.busy_s; });
  line_family("dravikd_line_devices", "gauge", "Devices on the line",
              [](const daemon::LineSnapshot& l, const LineTotals&) {
                return static_cast<double>(l.devices.size());
              });
  line_family("dravikd_line_devices_backing_off", "gauge", "Devices of the line backed off now",
              [](const daemon::LineSnapshot&, const LineTotals& t) {
                return static_cast<double>(t.backing_off);
              });
  return out.Take();
}

}  // namespace dravik::daemon::http
