#include "dravikd/http/line_totals.h"

#include <algorithm>

namespace dravik::daemon::http {

std::unordered_map<std::string, LineTotals> SumByLine(const daemon::FleetSnapshot& fleet) {
  std::unordered_map<std::string, LineTotals> totals;
  for (const auto& device : fleet.devices) {
    LineTotals& line = totals[device.line];
    line.counters.Add(device.counters);
    line.last_success_time = std::max(line.last_success_time, device.last_success_time);
    line.backing_off += device.health == daemon::DeviceHealth::kBackoff ? 1 : 0;
  }
  return totals;
}

}  // namespace dravik::daemon::http
