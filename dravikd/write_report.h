// A write's outcome as JSON: the answer to its source (the MQTT result
// topic, the HTTP response) and the audit file's line. One shape for both;
// the audit adds who asked, the registers and the exchange.
#pragma once

#include <string>

#include "dravikd/write_queue.h"

namespace dravik::daemon {

// {"id","device","point","value","status","reason","read_back","time"}.
std::string WriteResultJson(const WriteOutcome& o);
// The result's members and "source", "asked", "registers", "call",
// "read_back_registers", one line without its newline.
std::string WriteAuditJson(const WriteOutcome& o);

// The HTTP status a write's answer carries: 200 ok; 422 a value refused
// (wrong type, not whole, out of range, outside limits); 404 unknown point;
// 403 writes off or not writable; 429 too soon; 503 queue full, backing off,
// stopping; 502 device failed or not confirmed; 504 expired.
unsigned HttpStatusOf(WriteStatus status);

}  // namespace dravik::daemon
