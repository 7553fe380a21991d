// The one flow every device command runs: draw a transaction identifier,
// clear result, check the arguments, read "protocol" and "attempts", build
// the request, send it once, collect and check the answer, deliver its data
// and close with a flush of the channel.
#pragma once

#include <cstdint>

#include "commands/command.h"
#include "dravik.h"

namespace dravik {

// Runs `command` on the channel `ctx` and returns the call's status.
std::int32_t RunCommand(DeviceContext* ctx, Command& command);

}  // namespace dravik
