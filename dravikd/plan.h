// Planning: which requests read a device's points. A pure function of the
// points and the device's max_gap, kept apart from the fleet model, the
// sharding and the presentation, and tested with fixture cases (points in,
// requests out).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dravikd/fleet.h"

namespace dravik::daemon {

// Registers a holding, input or instrument request may read at once.
inline constexpr std::uint32_t kMaxRequestRegisters = 125;
// A file record read: at most 36 records, and an answer of at most 250 data
// bytes (2 per register plus 2 per record).
inline constexpr std::uint32_t kMaxRequestRecords = 36;
inline constexpr std::uint32_t kMaxRecordWords = 125;

// The merged requests that read `points`, in this order: holding, input,
// file, rtu. Registers (holding, input, an instrument's) are taken by
// instrument, function and address and merged while each next point starts
// within `max_gap` registers of the request's end and the request stays
// within 125 registers; file points by file, record length and record,
// merged while records follow on (or repeat) within 36 records and 250 data
// bytes. Each request lists its points and where each starts in the answer.
std::vector<RequestSpec> PlanRequests(std::span<const PointSpec> points, std::uint32_t max_gap);

}  // namespace dravik::daemon
