#include "dravikd/fleet.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>

#include "common/json_output.h"

namespace dravik::daemon {
namespace {

// Registers a holding or input request may read at once (MODBUS).
constexpr std::uint32_t kMaxRegisters = 125;
// A file record read: at most 36 records, and the answer's data, 2 bytes
// per register plus 2 per record, at most 250 bytes.
constexpr std::uint32_t kMaxRecords = 36;
constexpr std::uint32_t kMaxRecordWords = 125;

const char* FunctionName(PointKind kind) {
  switch (kind) {
    case PointKind::kHolding:
      return "x03";
    case PointKind::kInput:
      return "x04";
    case PointKind::kFile:
      return "x14";
    case PointKind::kRtu:
      return "rtu";
  }
  return "?";
}

// Holding, input and an instrument's registers: by unit, function and
// address, merged while adjacent (or within max_gap) and within 125.
void PlanRegisters(DeviceSpec* d, PointKind kind) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < d->points.size(); ++i) {
    if (d->points[i].kind == kind) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PointSpec& x = d->points[a];
    const PointSpec& y = d->points[b];
    return std::tie(x.instrument, x.function, x.address) <
           std::tie(y.instrument, y.function, y.address);
  });
  RequestSpec* open = nullptr;
  for (const std::size_t i : order) {
    const PointSpec& p = d->points[i];
    const std::uint32_t end = p.address + p.layout.RegisterCount();
    const bool fits =
        open != nullptr && open->instrument == p.instrument && open->function == p.function &&
        p.address >= open->start &&
        p.address <= open->start + open->count + static_cast<std::uint32_t>(d->max_gap) &&
        std::max(end, open->start + open->count) - open->start <= kMaxRegisters;
    if (!fits) {
      d->requests.emplace_back();
      open = &d->requests.back();
      open->kind = kind;
      open->start = p.address;
      open->count = 0;
      open->instrument = p.instrument;
      open->function = p.function;
    }
    open->count = std::max(open->count, end - open->start);
    open->points.push_back(i);
    open->offsets.push_back(p.address - open->start);
  }
}

void PlanFile(DeviceSpec* d) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < d->points.size(); ++i) {
    if (d->points[i].kind == PointKind::kFile) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PointSpec& x = d->points[a];
    const PointSpec& y = d->points[b];
    return std::tie(x.file, x.record_length, x.record) <
           std::tie(y.file, y.record_length, y.record);
  });
  RequestSpec* open = nullptr;
  for (const std::size_t i : order) {
    const PointSpec& p = d->points[i];
    bool fits = open != nullptr && open->file == p.file && open->record_length == p.record_length &&
                p.record <= open->first_record + open->records;
    if (fits) {
      const std::uint32_t records = std::max(open->records, p.record - open->first_record + 1);
      fits = records <= kMaxRecords && records * (p.record_length + 1) <= kMaxRecordWords;
    }
    if (!fits) {
      d->requests.emplace_back();
      open = &d->requests.back();
      open->kind = PointKind::kFile;
      open->file = p.file;
      open->first_record = p.record;
      open->records = 0;
      open->record_length = p.record_length;
    }
    open->records = std::max(open->records, p.record - open->first_record + 1);
    open->points.push_back(i);
    open->offsets.push_back((p.record - open->first_record) * p.record_length + p.reg);
  }
}

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

void Add(JsonBuilder* b, const char* name, const std::string& value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value.c_str());
}
void Add(JsonBuilder* b, const char* name, std::int64_t value) {
  json_builder_set_member_name(b, name);
  json_builder_add_int_value(b, value);
}

}  // namespace

const char* PointKindName(PointKind kind) {
  switch (kind) {
    case PointKind::kHolding:
      return "holding";
    case PointKind::kInput:
      return "input";
    case PointKind::kFile:
      return "file";
    case PointKind::kRtu:
      return "rtu";
  }
  return "?";
}

std::string RequestSpec::Describe() const {
  if (kind == PointKind::kRtu) {
    return "rtu " + std::to_string(instrument) + " x0" + std::to_string(function) + " " +
           std::to_string(start) + "+" + std::to_string(count);
  }
  if (kind == PointKind::kFile) {
    return "x14 file " + std::to_string(file) + " records " + std::to_string(first_record) + "+" +
           std::to_string(records) + " x " + std::to_string(record_length);
  }
  return std::string(FunctionName(kind)) + " " + std::to_string(start) + "+" +
         std::to_string(count);
}

std::uint32_t RequestSpec::Registers() const {
  return kind == PointKind::kFile ? records * record_length : count;
}

std::string DeviceSpec::Fingerprint() const {
  std::string f = line + "|" + std::to_string(protocol) + "|" + std::to_string(attempts) + "|" +
                  std::to_string(interval_ms) + "|" + std::to_string(timeout_ms) + "|" +
                  std::to_string(connect_timeout_ms) + "|" + std::to_string(deadline_ms) + "|" +
                  std::to_string(phase_ms) + "|" + std::to_string(retries) + "|" +
                  std::to_string(max_gap);
  char buf[64];
  for (const PointSpec& p : points) {
    (void)std::snprintf(buf, sizeof(buf), "|%.17g|%.17g", p.layout.scale, p.layout.offset);
    f += "|" + p.name + "|" + p.unit + "|" + PointKindName(p.kind) + "|" +
         std::to_string(p.address) + "|" + std::to_string(p.file) + "|" + std::to_string(p.record) +
         "|" + std::to_string(p.reg) + "|" + std::to_string(p.record_length) + "|" +
         common::TypeName(p.layout.type) + "|" + std::to_string(static_cast<int>(p.layout.words)) +
         std::to_string(static_cast<int>(p.layout.bytes)) + "|" + std::to_string(p.layout.length) +
         "|" + std::to_string(p.layout.bit) + buf;
  }
  return f;
}

std::string LineSpec::Endpoint() const { return transport.Describe(); }

std::uint64_t NameHash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

void PlanRequests(DeviceSpec* device) {
  device->requests.clear();
  PlanRegisters(device, PointKind::kHolding);
  PlanRegisters(device, PointKind::kInput);
  PlanFile(device);
  PlanRegisters(device, PointKind::kRtu);
}

void KeepShard(Fleet* fleet, unsigned k, unsigned n) {
  if (n <= 1) {
    return;
  }
  std::vector<DeviceSpec> kept;
  for (auto& d : fleet->devices) {
    if (NameHash(d.name) % n == k - 1) {
      kept.push_back(std::move(d));
    }
  }
  fleet->devices = std::move(kept);
  for (auto& line : fleet->lines) {
    line.devices.clear();
    for (std::size_t i = 0; i < fleet->devices.size(); ++i) {
      if (fleet->devices[i].line == line.name) {
        line.devices.push_back(i);
      }
    }
  }
  std::erase_if(fleet->lines, [](const LineSpec& l) { return l.devices.empty(); });
}

namespace {

// Where a point lies, as the fleet file gives it: its address, or for a file
// point its record and the register within it ("7:2").
std::string PointPlace(const PointSpec& p) {
  if (p.kind == PointKind::kFile) {
    return std::to_string(p.record) + ":" + std::to_string(p.reg);
  }
  return std::to_string(p.address);
}

}  // namespace

std::string PlanText(const Fleet& fleet) {
  std::size_t points = 0;
  std::size_t requests = 0;
  for (const auto& d : fleet.devices) {
    points += d.points.size();
    requests += d.requests.size();
  }
  std::string out = fleet.file + ": " + std::to_string(fleet.lines.size()) + " line(s), " +
                    std::to_string(fleet.devices.size()) + " device(s), " + std::to_string(points) +
                    " point(s), " + std::to_string(requests) + " request(s) per round\n";
  for (const auto& line : fleet.lines) {
    out += "line " + line.name + " (" + line.Endpoint() +
           "): " + std::to_string(line.devices.size()) + " device(s)\n";
    for (const std::size_t di : line.devices) {
      const DeviceSpec& d = fleet.devices[di];
      out += "  device " + d.name + ": every " + Ms(d.interval_ms) + ", phase " + Ms(d.phase_ms) +
             (d.phase_auto ? " (auto)" : "") + ", timeout " + Ms(d.timeout_ms) + ", protocol " +
             std::to_string(d.protocol) + ", attempts " + std::to_string(d.attempts) + ", " +
             std::to_string(d.requests.size()) + " request(s)\n";
      for (const RequestSpec& r : d.requests) {
        out += "    " + r.Describe() + ":";
        for (const std::size_t pi : r.points) {
          const PointSpec& p = d.points[pi];
          out += " " + p.name + "@" + PointPlace(p) + " " + common::TypeName(p.layout.type);
        }
        out += "\n";
      }
    }
  }
  return out;
}

std::string PlanJson(const Fleet& fleet) {
  std::unique_ptr<JsonBuilder, decltype(&g_object_unref)> owner(json_builder_new(), g_object_unref);
  JsonBuilder* b = owner.get();
  json_builder_begin_object(b);
  Add(b, "file", fleet.file);
  json_builder_set_member_name(b, "lines");
  json_builder_begin_array(b);
  for (const auto& line : fleet.lines) {
    json_builder_begin_object(b);
    Add(b, "name", line.name);
    Add(b, "endpoint", line.Endpoint());
    json_builder_set_member_name(b, "devices");
    json_builder_begin_array(b);
    for (const std::size_t di : line.devices) {
      const DeviceSpec& d = fleet.devices[di];
      json_builder_begin_object(b);
      Add(b, "name", d.name);
      Add(b, "interval_ms", d.interval_ms);
      Add(b, "phase_ms", d.phase_ms);
      Add(b, "timeout_ms", d.timeout_ms);
      Add(b, "protocol", d.protocol);
      Add(b, "attempts", d.attempts);
      json_builder_set_member_name(b, "points");
      json_builder_begin_array(b);
      for (const PointSpec& p : d.points) {
        json_builder_begin_object(b);
        Add(b, "name", p.name);
        Add(b, "kind", PointKindName(p.kind));
        Add(b, "type", common::TypeName(p.layout.type));
        Add(b, "unit", p.unit);
        json_builder_end_object(b);
      }
      json_builder_end_array(b);
      json_builder_set_member_name(b, "requests");
      json_builder_begin_array(b);
      for (const RequestSpec& r : d.requests) {
        json_builder_begin_object(b);
        Add(b, "request", r.Describe());
        Add(b, "registers", r.Registers());
        json_builder_set_member_name(b, "points");
        json_builder_begin_array(b);
        for (const std::size_t pi : r.points) {
          json_builder_add_string_value(b, d.points[pi].name.c_str());
        }
        json_builder_end_array(b);
        json_builder_end_object(b);
      }
      json_builder_end_array(b);
      json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  JsonNode* root = json_builder_get_root(b);
  std::string out = common::JsonText(root);
  json_node_unref(root);
  return out;
}

}  // namespace dravik::daemon
