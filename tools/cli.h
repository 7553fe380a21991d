// The dravik command line.
#pragma once

#include <cstdint>

namespace dravik::cli {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,         // every poll succeeded
  kExitStatus = 1,     // the module or the device reported a status
  kExitUsage = 2,      // bad command line
  kExitSetup = 3,      // channel file, module or entry point missing or unusable
  kExitTransport = 4,  // the line failed: host codes 101 to 104
};

// The exit code of a call that ended with `status`.
int ExitCodeFor(std::int32_t status);

int Run(int argc, char** argv);

}  // namespace dravik::cli
