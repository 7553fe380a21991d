// A line's counters as the sum of its devices' (polls, failures by status,
// exceptions, latency), for the line-level metrics and the page's line table.
#pragma once

#include <string>
#include <unordered_map>

#include "dravikd/fleet_state.h"

namespace dravik::daemon::http {

struct LineTotals {
  daemon::DeviceCounters counters;
  double last_success_time = 0.0;  // the latest of its devices', 0 for never
  std::size_t backing_off = 0;     // its devices backing off now
};

// By line name; a line without devices in the snapshot has no entry.
std::unordered_map<std::string, LineTotals> SumByLine(const daemon::FleetSnapshot& fleet);

}  // namespace dravik::daemon::http
