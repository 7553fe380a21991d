// The JSON API's documents, rendered from one snapshot of the fleet:
//   state    the process, every line (with its devices' counters summed) and
//            every device (health, counters, recent errors) with its points'
//            current values; or, asked with a query (state_query.h), the
//            process and one page of the devices the query picks;
//   history  every point's recent values (the bounded ring), or one device's;
//   device   one device with its points' values and history.
// The plan is the daemon's own document (`dravikd --check --json`), served
// as it is.
#pragma once

#include <string>

#include "dravikd/fleet_state.h"
#include "dravikd/http/state_query.h"

namespace dravik::daemon::http {

// `fleet` with points and recent errors; history is left out.
std::string RenderState(const daemon::FleetSnapshot& fleet, const std::string& version);
// A filtered snapshot (FleetState::Snapshot with `query.filter`), points
// and recent errors: the process, the page of devices and "page" (total,
// offset, limit, and the next page's link or null). No lines: their sums
// need every device (the whole document and /metrics have them).
std::string RenderStatePage(const daemon::FleetSnapshot& fleet, const std::string& version,
                            const StateQuery& query);
// `fleet` with points and their history.
std::string RenderHistory(const daemon::FleetSnapshot& fleet);
// The first device of `fleet` (taken for one device); "" when there is none.
std::string RenderDevice(const daemon::FleetSnapshot& fleet);

}  // namespace dravik::daemon::http
