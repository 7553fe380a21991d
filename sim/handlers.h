// The device's answer to each function. A handler is given the answer begun
// with the request's function code, adds the payload or turns it into an
// exception, and says whether the device's contents changed. The caller
// holds the device's mutex.
#pragma once

#include "sim/answer.h"
#include "sim/device.h"
#include "sim/request.h"

namespace dravik::sim {

// 3 and 4: read holding / input registers.
bool HandleReadRegisters(const Request& request, Device& device, Answer& answer);
// 6 and 16: write one / several holding registers.
bool HandleWriteRegisters(const Request& request, Device& device, Answer& answer);
// 20: read file record.
bool HandleReadFileRecord(const Request& request, Device& device, Answer& answer);
// 21: write file record; the answer echoes the request.
bool HandleWriteFileRecord(const Request& request, Device& device, Answer& answer);
// 100: register data with an extra word; the answer confirms start and count.
bool HandleFunction100(const Request& request, Device& device, Answer& answer);
// 0x41 poll, 0x42 write with line set-up, 0x43 write; `now` in seconds on
// the monotonic clock.
bool HandleTransit(const Request& request, Device& device, Answer& answer, double now);

// Runs the handler of the request's function; an unknown function gets
// exception 1 (illegal function).
bool Dispatch(const Request& request, Device& device, Answer& answer, double now);

}  // namespace dravik::sim
