#include "dravikd/http/json_api.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <memory>

#include "common/json_output.h"
#include "dravikd/http/line_totals.h"
#include "dravikd/http/metrics_page.h"
#include "wire/names.h"

namespace dravik::dravikd::http {

using daemon::DeviceCounters;
using daemon::DeviceSnapshot;
using daemon::FleetSnapshot;
using daemon::PointState;

namespace {

struct BuilderUnref {
  void operator()(JsonBuilder* builder) const { g_object_unref(builder); }
};
using Builder = std::unique_ptr<JsonBuilder, BuilderUnref>;

void Number(JsonBuilder* b, double value) {
  if (std::isfinite(value)) {
    json_builder_add_double_value(b, value);
  } else {
    json_builder_add_null_value(b);
  }
}

void Member(JsonBuilder* b, const char* name, double value) {
  json_builder_set_member_name(b, name);
  Number(b, value);
}

void Member(JsonBuilder* b, const char* name, std::uint64_t value) {
  json_builder_set_member_name(b, name);
  json_builder_add_int_value(b, static_cast<gint64>(value));
}

void Member(JsonBuilder* b, const char* name, const std::string& value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value.c_str());
}

// A time, or null for never (0).
void TimeMember(JsonBuilder* b, const char* name, double time) {
  json_builder_set_member_name(b, name);
  if (time > 0) {
    json_builder_add_double_value(b, time);
  } else {
    json_builder_add_null_value(b);
  }
}

// A status code, or null before the first poll (-1).
void StatusMember(JsonBuilder* b, const char* name, std::int32_t status) {
  json_builder_set_member_name(b, name);
  if (status >= 0) {
    json_builder_add_int_value(b, status);
  } else {
    json_builder_add_null_value(b);
  }
}

// `buckets`: the latency histogram too (the state document leaves it out:
// /metrics and the device document carry it).
void AddCounters(JsonBuilder* b, const DeviceCounters& c, double last_success, bool buckets) {
  json_builder_begin_object(b);
  Member(b, "polls", c.polls);
  Member(b, "successes", c.successes);
  Member(b, "failures", c.failures);
  Member(b, "requests", c.requests);
  Member(b, "request_failures", c.request_failures);
  Member(b, "retries", c.retries);
  Member(b, "overruns", c.overruns);
  Member(b, "on_time", c.on_time);
  Member(b, "probes", c.probes);
  json_builder_set_member_name(b, "failures_by_status");
  json_builder_begin_object(b);
  for (const auto& [status, count] : c.failures_by_status) {
    Member(b, status.c_str(), count);
  }
  json_builder_end_object(b);
  json_builder_set_member_name(b, "exceptions_by_code");
  json_builder_begin_object(b);
  for (const auto& [code, count] : c.exceptions_by_code) {
    Member(b, std::to_string(code).c_str(), count);
  }
  json_builder_end_object(b);
  json_builder_set_member_name(b, "exception_names");
  json_builder_begin_object(b);
  for (const auto& [code, count] : c.exceptions_by_code) {
    Member(b, std::to_string(code).c_str(),
           std::string(wire::ExceptionName(static_cast<std::uint8_t>(code))));
  }
  json_builder_end_object(b);
  TimeMember(b, "last_success", last_success);
  json_builder_set_member_name(b, "latency");
  json_builder_begin_object(b);
  Member(b, "count", c.latency.count);
  Member(b, "sum_seconds", c.latency.sum_s);
  Member(b, "mean_seconds",
         c.latency.count > 0 ? c.latency.sum_s / static_cast<double>(c.latency.count) : 0.0);
  const auto& bounds = daemon::LatencyHistogram::kBoundsS;
  if (!buckets) {
    json_builder_end_object(b);
    json_builder_end_object(b);
    return;
  }
  json_builder_set_member_name(b, "buckets");
  json_builder_begin_array(b);
  for (std::size_t i = 0; i < c.latency.counts.size(); ++i) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "le");
    if (i < bounds.size()) {
      json_builder_add_double_value(b, bounds[i]);
    } else {
      json_builder_add_string_value(b, "+Inf");
    }
    Member(b, "count", c.latency.counts[i]);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  json_builder_end_object(b);
}

void AddValue(JsonBuilder* b, const PointState& p, bool number) {
  if (!number) {
    json_builder_add_string_value(b, p.value.text.c_str());
  } else if (p.value.kind == common::Decoded::Kind::kInteger ||
             p.value.kind == common::Decoded::Kind::kBool) {
    json_builder_add_int_value(b, p.value.integer);
  } else {
    Number(b, PublishedNumber(p));
  }
}

void AddPoint(JsonBuilder* b, const PointState& p, bool with_history) {
  json_builder_begin_object(b);
  Member(b, "name", p.name);
  Member(b, "unit", p.unit);
  Member(b, "type", p.type);
  Member(b, "kind", p.kind);
  // Whether the point has numbers to plot: by its value once there is one.
  const bool number = p.has_value ? HasNumber(p) : p.type != "string" && p.type != "hex";
  json_builder_set_member_name(b, "numeric");
  json_builder_add_boolean_value(b, number ? TRUE : FALSE);
  json_builder_set_member_name(b, "value");
  if (p.has_value) {
    AddValue(b, p, number);
  } else {
    json_builder_add_null_value(b);
  }
  if (p.has_value) {
    Member(b, "text", p.value.text);
  } else {
    json_builder_set_member_name(b, "text");
    json_builder_add_null_value(b);
  }
  TimeMember(b, "time", p.has_value ? p.value_time : 0.0);
  StatusMember(b, "status", p.status);
  Member(b, "status_name", p.status_name);
  if (with_history) {
    // [time, value] pairs, oldest first; the value is null where the read
    // failed or is not a number, so a plot shows a gap.
    json_builder_set_member_name(b, "history");
    json_builder_begin_array(b);
    for (const auto& sample : p.history) {
      json_builder_begin_array(b);
      json_builder_add_double_value(b, sample.time);
      Number(b, sample.status == 0 ? PublishedNumber(p.type, sample.value) : NAN);
      json_builder_end_array(b);
    }
    json_builder_end_array(b);
  }
  json_builder_end_object(b);
}

void AddDevice(JsonBuilder* b, const DeviceSnapshot& d, bool with_errors, bool with_history) {
  json_builder_begin_object(b);
  Member(b, "name", d.name);
  Member(b, "line", d.line);
  Member(b, "state", std::string(daemon::DeviceHealthName(d.health)));
  StatusMember(b, "last_status", d.last_status);
  Member(b, "last_status_name", d.last_status_name);
  Member(b, "consecutive_failures", static_cast<std::uint64_t>(d.consecutive_failures));
  Member(b, "backoff_level", static_cast<std::uint64_t>(d.backoff_level));
  Member(b, "backoff_seconds", d.backoff_s);
  Member(b, "interval_seconds", d.interval_s);
  Member(b, "phase_seconds", d.phase_s);
  Member(b, "requests_planned", static_cast<std::uint64_t>(d.requests_planned));
  TimeMember(b, "last_poll", d.last_poll_time);
  TimeMember(b, "next_poll", d.next_poll_time);
  Member(b, "last_poll_seconds", d.last_latency_s);
  json_builder_set_member_name(b, "counters");
  AddCounters(b, d.counters, d.last_success_time, with_history);
  if (with_errors) {
    json_builder_set_member_name(b, "recent_errors");
    json_builder_begin_array(b);
    for (const auto& e : d.recent_errors) {
      json_builder_begin_object(b);
      Member(b, "time", e.time);
      json_builder_set_member_name(b, "status");
      json_builder_add_int_value(b, e.status);
      Member(b, "status_name", e.status_name);
      Member(b, "request", e.request);
      Member(b, "detail", e.detail);
      json_builder_end_object(b);
    }
    json_builder_end_array(b);
  }
  json_builder_set_member_name(b, "points");
  json_builder_begin_array(b);
  for (const auto& p : d.points) {
    AddPoint(b, p, with_history);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
}

std::string ToText(JsonBuilder* b) {
  JsonNode* root = json_builder_get_root(b);
  std::string out = common::JsonText(root);
  json_node_unref(root);
  return out;
}

}  // namespace

std::string RenderState(const FleetSnapshot& fleet, const std::string& version) {
  const Builder builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  Member(b, "time", fleet.time);
  Member(b, "generation", fleet.generation);
  json_builder_set_member_name(b, "process");
  json_builder_begin_object(b);
  const auto& p = fleet.process;
  Member(b, "version", version);
  json_builder_set_member_name(b, "up");
  json_builder_add_boolean_value(b, p.up ? TRUE : FALSE);
  Member(b, "fleet_file", p.fleet_file);
  TimeMember(b, "start_time", p.start_time);
  Member(b, "devices", static_cast<std::uint64_t>(p.devices));
  Member(b, "lines", static_cast<std::uint64_t>(p.lines));
  Member(b, "fleet_devices", static_cast<std::uint64_t>(p.fleet_devices));
  Member(b, "reloads", p.reloads);
  Member(b, "reload_failures", p.reload_failures);
  TimeMember(b, "last_reload", p.last_reload_time);
  Member(b, "shard", std::to_string(p.shard) + "/" + std::to_string(p.shards));
  json_builder_end_object(b);

  const auto totals = SumByLine(fleet);
  const LineTotals none;
  json_builder_set_member_name(b, "lines");
  json_builder_begin_array(b);
  for (const auto& line : fleet.lines) {
    const auto found = totals.find(line.name);
    const LineTotals& t = found == totals.end() ? none : found->second;
    json_builder_begin_object(b);
    Member(b, "name", line.name);
    Member(b, "kind", line.kind);
    Member(b, "endpoint", line.endpoint);
    json_builder_set_member_name(b, "devices");
    json_builder_begin_array(b);
    for (const auto& device : line.devices) {
      json_builder_add_string_value(b, device.c_str());
    }
    json_builder_end_array(b);
    Member(b, "exchanges", line.exchanges);
    Member(b, "exchange_failures", line.failures);
    Member(b, "busy_seconds", line.busy_s);
    Member(b, "devices_backing_off", static_cast<std::uint64_t>(t.backing_off));
    json_builder_set_member_name(b, "counters");
    AddCounters(b, t.counters, t.last_success_time, false);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);

  json_builder_set_member_name(b, "devices");
  json_builder_begin_array(b);
  for (const auto& device : fleet.devices) {
    AddDevice(b, device, true, false);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  return ToText(b);
}

std::string RenderHistory(const FleetSnapshot& fleet) {
  const Builder builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  Member(b, "time", fleet.time);
  json_builder_set_member_name(b, "devices");
  json_builder_begin_array(b);
  for (const auto& d : fleet.devices) {
    json_builder_begin_object(b);
    Member(b, "name", d.name);
    json_builder_set_member_name(b, "points");
    json_builder_begin_array(b);
    for (const auto& p : d.points) {
      AddPoint(b, p, true);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  return ToText(b);
}

std::string RenderDevice(const FleetSnapshot& fleet) {
  if (fleet.devices.empty()) {
    return {};
  }
  const Builder builder(json_builder_new());
  AddDevice(builder.get(), fleet.devices.front(), true, true);
  return ToText(builder.get());
}

}  // namespace dravik::dravikd::http
