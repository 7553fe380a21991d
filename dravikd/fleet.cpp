#include "dravikd/fleet.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "common/json_writer.h"

namespace dravik::daemon {
namespace {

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

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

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

std::string LineSpec::Endpoint() const { return transport.Describe(); }

std::uint64_t NameHash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

void KeepLines(Fleet* fleet, const RunsLine& runs) {
  std::erase_if(fleet->lines, [&](const LineSpec& l) { return !runs(l); });
  // The devices keep the file's order; each line's indices are renumbered.
  std::vector<bool> keep(fleet->devices.size(), false);
  for (const LineSpec& line : fleet->lines) {
    for (const std::size_t di : line.devices) {
      keep[di] = true;
    }
  }
  std::vector<std::size_t> index(fleet->devices.size(), 0);
  std::vector<DeviceSpec> kept;
  for (std::size_t i = 0; i < fleet->devices.size(); ++i) {
    if (keep[i]) {
      index[i] = kept.size();
      kept.push_back(std::move(fleet->devices[i]));
    }
  }
  for (LineSpec& line : fleet->lines) {
    for (std::size_t& di : line.devices) {
      di = index[di];
    }
  }
  fleet->devices = std::move(kept);
}

unsigned ShardOfLine(const std::string& line_name, unsigned n) {
  return n <= 1 ? 1 : static_cast<unsigned>(NameHash(line_name) % n) + 1;
}

RunsLine ShardRuns(unsigned k, unsigned n) {
  return [k, n](const LineSpec& line) { return ShardOfLine(line.name, n) == k; };
}

void KeepShard(Fleet* fleet, unsigned k, unsigned n) {
  if (n > 1) {
    KeepLines(fleet, ShardRuns(k, n));
  }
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
    const std::string thread_only = ThreadOnlyReason(fleet, line);
    out +=
        "line " + line.name + " (" + line.Endpoint() + "): " + std::to_string(line.devices.size()) +
        " device(s)" +
        (thread_only.empty() ? "" : ", on a thread of its own with either engine: " + thread_only) +
        "\n";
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

std::string ThreadOnlyReason(const Fleet& fleet, const LineSpec& line) {
  if (line.transport.kind != host::TransportConfig::Kind::kTcp) {
    return "a serial line (the module pauses inside its calls)";
  }
  for (const std::size_t di : line.devices) {
    const DeviceSpec& d = fleet.devices[di];
    const bool rtu = std::any_of(d.requests.begin(), d.requests.end(),
                                 [](const RequestSpec& r) { return r.kind == PointKind::kRtu; });
    if (!d.transit.empty() || rtu) {
      return "device " + d.name +
             " has transit settings or rtu points (the module pauses inside "
             "its transit calls)";
    }
  }
  return "";
}

std::string PlanJson(const Fleet& fleet) {
  common::JsonWriter b;
  b.BeginObject();
  b.Member("file", fleet.file);
  b.Key("lines").BeginArray();
  for (const auto& line : fleet.lines) {
    b.BeginObject();
    b.Member("name", line.name);
    b.Member("endpoint", line.Endpoint());
    b.Key("devices").BeginArray();
    for (const std::size_t di : line.devices) {
      const DeviceSpec& d = fleet.devices[di];
      b.BeginObject();
      b.Member("name", d.name);
      b.Member("interval_ms", d.interval_ms);
      b.Member("phase_ms", d.phase_ms);
      b.Member("timeout_ms", d.timeout_ms);
      b.Member("protocol", d.protocol);
      b.Member("attempts", d.attempts);
      b.Key("points").BeginArray();
      for (const PointSpec& p : d.points) {
        b.BeginObject();
        b.Member("name", p.name);
        b.Member("kind", PointKindName(p.kind));
        b.Member("type", common::TypeName(p.layout.type));
        b.Member("unit", p.unit);
        b.EndObject();
      }
      b.EndArray();
      b.Key("requests").BeginArray();
      for (const RequestSpec& r : d.requests) {
        b.BeginObject();
        b.Member("request", r.Describe());
        b.Member("registers", r.Registers());
        b.Key("points").BeginArray();
        for (const std::size_t pi : r.points) {
          b.String(d.points[pi].name);
        }
        b.EndArray();
        b.EndObject();
      }
      b.EndArray();
      b.EndObject();
    }
    b.EndArray();
    b.EndObject();
  }
  b.EndArray();
  b.EndObject();
  return b.text();
}

}  // namespace dravik::daemon
