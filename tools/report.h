// What the command line prints: one block per poll, the trace, the module's
// log lines and the closing summary, as text for people or as one JSON
// object per line for scripts.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/channel.h"
#include "tools/frame_decode.h"
#include "tools/value_format.h"

namespace dravik::cli {

struct Record {
  std::uint32_t number = 0;
  std::vector<Value> values;
};

struct PollResult {
  std::int32_t status = 0;
  bool transit_receive = false;     // status 17 means "no answer in time"
  bool has_registers = false;       // register reads
  std::uint32_t first_address = 0;  // PDU address of the first register
  std::uint32_t label_base = 0;     // 1: text labels are one-based references (-r)
  std::vector<Value> values;
  std::vector<Record> records;  // file record reads
  bool has_data = false;        // transit receive
  std::vector<std::uint8_t> data;
  std::string note;    // "written", "confirmed", "sent 5 bytes"
  std::string detail;  // the host's reason for a host status
  // What the frames and the module's log say about a failure.
  int exception = -1;          // the device's exception code, or -1
  std::string exception_name;  // "illegal data address"
  std::string module_message;  // the module's own line for its status
  std::string hint;            // "the device answers in the plain framing; try --framing plain"
  bool filtered = false;       // --changes left out the values that did not change
  bool judged_here = false;    // the status is dravik's judgement, not the module's
  bool interrupted = false;    // Ctrl-C ended the exchange in progress
  bool signed_view = false;    // the text shows u16 values with their signed view
  const char* answered_by = "device";  // who answered the exception
};

struct PollInfo {
  int index = 0;
  GDateTime* wall = nullptr;  // when the poll began
  double elapsed_ms = 0.0;
};

struct Summary {
  std::uint64_t transmitted = 0;
  std::uint64_t received = 0;
  std::uint64_t errors = 0;
  std::uint64_t skipped = 0;  // poll slots that passed while a late poll ran
  std::string channel;        // "tcp 127.0.0.1:502"
};

class Report {
 public:
  virtual ~Report() = default;
  virtual void Trace(const host::TraceEvent& event, double since_start) = 0;
  virtual void Log(GLogLevelFlags level, const char* message) = 0;
  virtual void Poll(const std::string& command, const PollInfo& info, const PollResult& result) = 0;
  virtual void Finish(const Summary& summary) = 0;
  virtual void Identity(const std::vector<std::pair<std::string, std::string>>& fields,
                        const LibId& id) = 0;
  // Usage and setup errors; `who` is "dravik" or "dravik read-holding".
  virtual void Error(const std::string& who, const std::string& message, int exit_code) = 0;
};

// `kind` and `protocol` say how to read the frames of this run; `verbose`
// 1 shows the module's log lines but its debug ones, 2 shows those too.
std::unique_ptr<Report> MakeTextReport(FrameKind kind, long protocol, int verbose);
std::unique_ptr<Report> MakeJsonReport(FrameKind kind, long protocol, int verbose);
// --csv: one row per value on standard output; the trace, the module's log
// lines and the summary go to standard error as text.
std::unique_ptr<Report> MakeCsvReport(FrameKind kind, long protocol, int verbose);

// Frame loss in percent: frames without any answer among those sent.
double LossPercent(const Summary& summary);

}  // namespace dravik::cli
