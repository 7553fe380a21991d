// The /metrics page: the fleet's state in the Prometheus text exposition
// format. Every family and its labels are listed in docs/dravikd.md.
#pragma once

#include <string>

#include "dravikd/fleet_state.h"

namespace dravik::daemon::http {

// `fleet` needs points but neither history nor recent errors.
// `device_histograms`: each device's exchange latency histogram too (each
// line's is always there).
std::string RenderMetrics(const daemon::FleetSnapshot& fleet, const std::string& version,
                          bool device_histograms = false);

// Whether a point's value goes out as a number: everything but text (a
// float that reads NaN or infinite goes out as such).
bool HasNumber(const daemon::PointState& point);

// The number a point publishes. An f32 value is the float it was read as,
// so it is given as the shortest text that float has: 230.2, not the
// double 230.1999969482422 that holds it.
double PublishedNumber(const daemon::PointState& point);
// The same for one of its samples (`type` is the point's).
double PublishedNumber(const std::string& type, double value);

}  // namespace dravik::daemon::http
