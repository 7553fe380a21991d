// A device's counters as JSON members, the one shape the stats file and the
// JSON API share: the counts, then the failed requests by status name and
// the exception answers by code. Each document adds its own around them
// (the stats file its latency sum and writes, the API its exception names,
// last success and latency histogram).
#pragma once

#include "common/json_writer.h"
#include "dravikd/fleet_state.h"

namespace dravik::daemon {

// Into an open object: polls, successes, failures, requests,
// request_failures, retries, overruns, on_time, probes, failures_by_status
// {"receive timeout": 7}, exceptions_by_code {"2": 3}.
void AddCounterMembers(common::JsonWriter& b, const DeviceCounters& c);

}  // namespace dravik::daemon
