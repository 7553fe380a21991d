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

}  // namespace dravik::daemon
