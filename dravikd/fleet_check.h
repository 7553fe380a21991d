// Checks of a fleet that find no error but a likely mistake, printed by
// `dravikd --check`. The module sends every command to the unit identifier
// it fixes (0xF7), so two devices on one line (one TCP endpoint, one serial
// port) are the same device to whatever answers there: two entries that read
// the same registers read them twice and publish them under two names.
#pragma once

#include <string>
#include <vector>

#include "dravikd/fleet.h"

namespace dravik::daemon {

// One warning per pair of devices on a line that read a register in common
// (same kind: holding, input, the same file's records, the same instrument
// and function behind the device), naming both, the line and the first
// registers they share.
std::vector<std::string> SharedEndpointWarnings(const Fleet& fleet);

}  // namespace dravik::daemon
