// The device's state as a JSON file, for tests and people to inspect: what
// was written to registers and files, what function 100 brought, the line's
// settings and traffic, requests by function and the fault rules' counts.
// Replaced atomically, so a reader never sees half a file.
#pragma once

#include <string>

#include "sim/device.h"
#include "sim/faults.h"

namespace dravik::sim {

// The caller holds the device's mutex.
// `pretty`: indented over many lines; otherwise on one line.
std::string StateJson(const Device& device, const FaultPlan& faults, bool pretty = true);
bool WriteStateFile(const Device& device, const FaultPlan& faults, const std::string& path,
                    std::string* error);

}  // namespace dravik::sim
