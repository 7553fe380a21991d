#include "dravikd/http/json_api.h"

#include <cmath>

#include "common/json_writer.h"
#include "dravikd/counters_json.h"
#include "dravikd/http/line_totals.h"
#include "dravikd/http/metrics_page.h"
#include "wire/names.h"

namespace dravik::daemon::http {

using daemon::DeviceCounters;
using daemon::DeviceSnapshot;
using daemon::FleetSnapshot;
using daemon::PointState;

namespace {

// A time, or null for never (0).
void TimeMember(common::JsonWriter& b, const char* name, double time) {
  b.Key(name);
  if (time > 0) {
    b.Number(time);
  } else {
    b.Null();
  }
}

// A status code, or null before the first poll (-1).
void StatusMember(common::JsonWriter& b, const char* name, std::int32_t status) {
  b.Key(name);
  if (status >= 0) {
    b.Int(status);
  } else {
    b.Null();
  }
}

// `buckets`: the latency histogram too (the state document leaves it out:
// /metrics and the device document carry it).
void AddCounters(common::JsonWriter& b, const DeviceCounters& c, double last_success,
                 bool buckets) {
  b.BeginObject();
  daemon::AddCounterMembers(b, c);
  b.Key("exception_names").BeginObject();
  for (const auto& [code, count] : c.exceptions_by_code) {
    b.Member(std::to_string(code).c_str(),
             std::string(wire::ExceptionName(static_cast<std::uint8_t>(code))));
  }
  b.EndObject();
  TimeMember(b, "last_success", last_success);
  b.Key("latency").BeginObject();
  b.Member("count", c.latency.count);
  b.Member("sum_seconds", c.latency.sum_s);
  b.Member("mean_seconds",
           c.latency.count > 0 ? c.latency.sum_s / static_cast<double>(c.latency.count) : 0.0);
  const auto& bounds = daemon::LatencyHistogram::kBoundsS;
  if (!buckets) {
    b.EndObject();
    b.EndObject();
    return;
  }
  b.Key("buckets").BeginArray();
  for (std::size_t i = 0; i < c.latency.counts.size(); ++i) {
    b.BeginObject();
    b.Key("le");
    if (i < bounds.size()) {
      b.Number(bounds[i]);
    } else {
      b.String("+Inf");
    }
    b.Member("count", c.latency.counts[i]);
    b.EndObject();
  }
  b.EndArray();
  b.EndObject();
  b.EndObject();
}

void AddValue(common::JsonWriter& b, const PointState& p, bool number) {
  if (!number) {
    b.String(p.value.text);
  } else if (p.value.kind == common::Decoded::Kind::kInteger ||
             p.value.kind == common::Decoded::Kind::kBool) {
    b.Int(p.value.integer);
  } else {
    b.Number(PublishedNumber(p));
  }
}

void AddPoint(common::JsonWriter& b, const PointState& p, bool with_history) {
  b.BeginObject();
  b.Member("name", p.name);
  b.Member("unit", p.unit);
  b.Member("type", p.type);
  b.Member("kind", p.kind);
  // Whether the point has numbers to plot: by its value once there is one.
  const bool number = p.has_value ? HasNumber(p) : p.type != "string" && p.type != "hex";
  b.Key("numeric");
  b.Bool(number);
  b.Key("value");
  if (p.has_value) {
    AddValue(b, p, number);
  } else {
    b.Null();
  }
  if (p.has_value) {
    b.Member("text", p.value.text);
  } else {
    b.Key("text");
    b.Null();
  }
  TimeMember(b, "time", p.has_value ? p.value_time : 0.0);
  StatusMember(b, "status", p.status);
  b.Member("status_name", p.status_name);
  if (with_history) {
    // [time, value] pairs, oldest first; the value is null where the read
    // failed or is not a number, so a plot shows a gap.
    b.Key("history").BeginArray();
    for (const auto& sample : p.history) {
      b.BeginArray();
      b.Number(sample.time);
      b.Number(sample.status == 0 ? PublishedNumber(p.type, sample.value) : NAN);
      b.EndArray();
    }
    b.EndArray();
  }
  b.EndObject();
}

void AddDevice(common::JsonWriter& b, const DeviceSnapshot& d, bool with_errors,
               bool with_history) {
  b.BeginObject();
  b.Member("name", d.name);
  b.Member("line", d.line);
  b.Member("state", std::string(daemon::DeviceHealthName(d.health)));
  StatusMember(b, "last_status", d.last_status);
  b.Member("last_status_name", d.last_status_name);
  b.Member("consecutive_failures", static_cast<std::uint64_t>(d.consecutive_failures));
  b.Member("backoff_level", static_cast<std::uint64_t>(d.backoff_level));
  b.Member("backoff_seconds", d.backoff_s);
  b.Member("interval_seconds", d.interval_s);
  b.Member("phase_seconds", d.phase_s);
  b.Member("requests_planned", static_cast<std::uint64_t>(d.requests_planned));
  TimeMember(b, "last_poll", d.last_poll_time);
  TimeMember(b, "next_poll", d.next_poll_time);
  b.Member("last_poll_seconds", d.last_latency_s);
  b.Key("counters");
  AddCounters(b, d.counters, d.last_success_time, with_history);
  if (with_errors) {
    b.Key("recent_errors").BeginArray();
    for (const auto& e : d.recent_errors) {
      b.BeginObject();
      b.Member("time", e.time);
      b.Key("status");
      b.Int(e.status);
      b.Member("status_name", e.status_name);
      b.Member("request", e.request);
      b.Member("detail", e.detail);
      b.EndObject();
    }
    b.EndArray();
    b.Key("recent_writes").BeginArray();
    for (const auto& w : d.recent_writes) {
      b.BeginObject();
      b.Member("time", w.time);
      b.Member("point", w.point);
      b.Member("source", w.source);
      b.Member("value", w.value);
      b.Member("status", w.status);
      b.Member("read_back", w.read_back);
      b.EndObject();
    }
    b.EndArray();
  }
  b.Key("points").BeginArray();
  for (const auto& p : d.points) {
    AddPoint(b, p, with_history);
  }
  b.EndArray();
  b.EndObject();
}

// The state document's time, generation and process members.
void AddStateHead(common::JsonWriter& b, const FleetSnapshot& fleet, const std::string& version) {
  b.Member("time", fleet.time);
  b.Member("generation", fleet.generation);
  b.Key("process").BeginObject();
  const auto& p = fleet.process;
  b.Member("version", version);
  b.Key("up");
  b.Bool(p.up);
  b.Member("fleet_file", p.fleet_file);
  TimeMember(b, "start_time", p.start_time);
  b.Member("devices", static_cast<std::uint64_t>(p.devices));
  b.Member("lines", static_cast<std::uint64_t>(p.lines));
  b.Member("fleet_devices", static_cast<std::uint64_t>(p.fleet_devices));
  b.Member("reloads", p.reloads);
  b.Member("reload_failures", p.reload_failures);
  TimeMember(b, "last_reload", p.last_reload_time);
  b.Member("shard", std::to_string(p.shard) + "/" + std::to_string(p.shards));
  b.Member("event_loops", static_cast<std::uint64_t>(p.event_loops.loops));
  b.Member("event_loop_stack_waits", p.event_loops.stack_waits);
  b.Member("event_loop_long_resumes", p.event_loops.long_resumes);
  b.EndObject();
}

}  // namespace

std::string RenderState(const FleetSnapshot& fleet, const std::string& version) {
  common::JsonWriter b;
  b.BeginObject();
  AddStateHead(b, fleet, version);

  const auto totals = SumByLine(fleet);
  const LineTotals none;
  b.Key("lines").BeginArray();
  for (const auto& line : fleet.lines) {
    const auto found = totals.find(line.name);
    const LineTotals& t = found == totals.end() ? none : found->second;
    b.BeginObject();
    b.Member("name", line.name);
    b.Member("kind", line.kind);
    b.Member("endpoint", line.endpoint);
    b.Key("devices").BeginArray();
    for (const auto& device : line.devices) {
      b.String(device);
    }
    b.EndArray();
    b.Member("exchanges", line.exchanges);
    b.Member("exchange_failures", line.failures);
    b.Member("busy_seconds", line.busy_s);
    b.Member("devices_backing_off", static_cast<std::uint64_t>(t.backing_off));
    b.Key("counters");
    AddCounters(b, t.counters, t.last_success_time, false);
    b.EndObject();
  }
  b.EndArray();

  b.Key("devices").BeginArray();
  for (const auto& device : fleet.devices) {
    AddDevice(b, device, true, false);
  }
  b.EndArray();
  b.EndObject();
  return b.text();
}

std::string RenderStatePage(const FleetSnapshot& fleet, const std::string& version,
                            const StateQuery& query) {
  common::JsonWriter b;
  b.BeginObject();
  AddStateHead(b, fleet, version);
  b.Key("devices").BeginArray();
  for (const auto& device : fleet.devices) {
    AddDevice(b, device, true, false);
  }
  b.EndArray();
  b.Key("page").BeginObject();
  b.Member("total", static_cast<std::uint64_t>(fleet.devices_matched));
  b.Member("offset", static_cast<std::uint64_t>(query.filter.offset));
  b.Member("limit", static_cast<std::uint64_t>(query.limit));
  // The devices up to the end of this page; past the last, none is next.
  const std::size_t end = query.filter.offset + fleet.devices.size();
  b.Key("next");
  if (!fleet.devices.empty() && end < fleet.devices_matched) {
    b.String(StatePageLink(query, end));
  } else {
    b.Null();
  }
  b.EndObject();
  b.EndObject();
  return b.text();
}

std::string RenderHistory(const FleetSnapshot& fleet) {
  common::JsonWriter b;
  b.BeginObject();
  b.Member("time", fleet.time);
  b.Key("devices").BeginArray();
  for (const auto& d : fleet.devices) {
    b.BeginObject();
    b.Member("name", d.name);
    b.Key("points").BeginArray();
    for (const auto& p : d.points) {
      AddPoint(b, p, true);
    }
    b.EndArray();
    b.EndObject();
  }
  b.EndArray();
  b.EndObject();
  return b.text();
}

std::string RenderDevice(const FleetSnapshot& fleet) {
  if (fleet.devices.empty()) {
    return {};
  }
  common::JsonWriter b;
  AddDevice(b, fleet.devices.front(), true, true);
  return b.text();
}

}  // namespace dravik::daemon::http
