// The small text notations the device's settings use, shared by the JSON
// file, the command line and the control channel: numbers ("16", "0x10"),
// register fills, framing modes, file models and register value lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_config.h"

namespace dravik::sim {

// Decimal, 0x hexadecimal or 0 octal, from 0 to `max`; no sign, no spaces.
bool ParseUnsignedText(const std::string& text, std::uint64_t max, std::uint64_t* value);
bool ParseFillText(const std::string& text, RegisterFill* fill);
bool ParseFramingMode(const std::string& text, FramingMode* mode);
bool ParseFileModel(const std::string& text, FileModel* model);
// "log" or "registers".
bool ParseFunction100Model(const std::string& text, Function100Model* model);
// "ADDR=V[,V...]": values for consecutive registers from ADDR.
bool ParseRegisterValues(const std::string& text, std::vector<RegisterValue>* values,
                         std::string* error);

}  // namespace dravik::sim
