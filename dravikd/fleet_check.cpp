/*
 * Finds pairs of devices on one line whose points read a register in common, and words one warning
 * for each such pair. Each point is turned into an inclusive range inside a named address space;
 * two ranges clash when their spaces have the same name and the ranges overlap. The walk goes from
 * lines to pairs of devices to pairs of points, and needs the device indexes of each line to be
 * filled in already.
 */
#include "dravikd/fleet_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace dravik::daemon {
namespace {

// The registers a point reads, as a range of one address space: holding or
// input registers, one file's records (record × 65536 + register) or an
// instrument's registers of one function.
struct Span {
  // Serves both as the identity that ranges are compared by and as the wording of the warning, so
  // a change of text here also changes what counts as the same space.
  std::string space;  // "holding registers", "file 3 records", ...
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The range is inclusive, hence the minus 1: a value of 2 registers at address 100 gives 100 to
// 101.
Span SpanOf(const PointSpec& p) {
  const std::uint64_t registers = p.layout.RegisterCount();
  switch (p.kind) {
    case PointKind::kHolding:
      return {"holding registers", p.address, p.address + registers - 1};
    case PointKind::kInput:
      return {"input registers", p.address, p.address + registers - 1};
    case PointKind::kFile: {
      // Record 3, register 2 becomes 3 * 65536 + 2 = 196610, so ranges in different records stay
      // apart.
      const std::uint64_t at = (std::uint64_t{p.record} << 16) + p.reg;
      return {"file " + std::to_string(p.file) + " records", at, at + registers - 1};
    }
    case PointKind::kRtu:
      return {"instrument " + std::to_string(p.instrument) + " x0" + std::to_string(p.function) +
                  " registers",
              p.address, p.address + registers - 1};
  }
  return {};
}

std::string Where(const Span& s, std::uint64_t first, std::uint64_t last) {
  // Only the file spaces start with "file"; their packed positions are split again, so 196610
  // prints as 3:2.
  if (s.space.starts_with("file")) {
    const auto place = [](std::uint64_t at) {
      return std::to_string(at >> 16) + ":" + std::to_string(at & 0xFFFF);
    };
    return s.space + " " + place(first) + " to " + place(last);
  }
  return s.space + " " + std::to_string(first) + " to " + std::to_string(last);
}

// The first registers both devices read, in words, or nothing.
std::optional<std::string> Shared(const DeviceSpec& a, const DeviceSpec& b) {
  for (const PointSpec& pa : a.points) {
    const Span sa = SpanOf(pa);
    for (const PointSpec& pb : b.points) {
      const Span sb = SpanOf(pb);
      // Ranges 10 to 13 and 12 to 15 overlap, and the report is 12 to 13. The order of the points
      // decides which overlap is found first, not the lowest address.
      if (sa.space == sb.space && sa.first <= sb.last && sb.first <= sa.last) {
        return Where(sa, std::max(sa.first, sb.first), std::min(sa.last, sb.last));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> SharedEndpointWarnings(const Fleet& fleet) {
  std::vector<std::string> warnings;
  for (const LineSpec& line : fleet.lines) {
    for (std::size_t i = 0; i < line.devices.size(); ++i) {
      // Starting at i + 1 visits each pair once and never pairs a device with itself.
      for (std::size_t j = i + 1; j < line.devices.size(); ++j) {
        const DeviceSpec& a = fleet.devices[line.devices[i]];
        const DeviceSpec& b = fleet.devices[line.devices[j]];
        if (const auto shared = Shared(a, b)) {
          warnings.push_back("devices " + a.name + " and " + b.name + " share line " + line.name +
                             " (" + line.Endpoint() + ") and both read " + *shared +
                             ": one endpoint is one device, so they read the same registers");
        }
      }
    }
  }
  return warnings;
}

}  // namespace dravik::daemon
