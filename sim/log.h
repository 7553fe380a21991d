// The simulator's diagnostics: whole lines on standard error (standard
// output carries only the startup lines that scripts wait for).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dravik::sim {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

void SetVerbose(bool verbose);
bool Verbose();

// One line per call, written with a single write(2) so that lines of
// different connections never interleave. kDebug lines appear only with -v.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "00 01 F7"; long inputs are cut after `limit` bytes with a "..." mark.
std::string HexString(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

}  // namespace dravik::sim
