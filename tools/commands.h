// The subcommands: one per entry point of the module, each run once per
// poll on a prepared session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/channel.h"
#include "hostlib/module.h"
#include "tools/frame_decode.h"
#include "tools/options.h"
#include "tools/report.h"
#include "tools/value_format.h"
#include "wire/rtu_request.h"

namespace dravik::cli {

namespace rtu = wire::rtu;

// Everything a poll needs, checked and converted from the options.
struct Session {
  const host::EntryPoints* api = nullptr;
  host::Channel* channel = nullptr;
  std::uint32_t start = 0, quantity = 1, file = 0, record = 0, records = 1, length = 1, extra = 0;
  std::int32_t wanted = 256;
  std::vector<RegType> types{RegType::kU16};
  WordOrder order = WordOrder::kBig;
  std::vector<std::uint8_t> bytes;  // what a write sends
  bool no_setup = false;
  bool first = false;
  // 16-bit values show their signed view beside them: "59769 (-5767)".
  bool signed_view = false;
  // Register labels count from this: 1 when the first register was given as
  // mbpoll's one-based reference (-r without -0), else 0 (PDU addresses).
  std::uint32_t label_base = 0;
  // transit-modbus: the RTU request and how long the line may stay silent
  // inside its answer.
  rtu::Request rtu;
  int silence_ms = 500;
};

struct Command {
  const char* name;
  const char* alias;  // the entry point's own name
  const char* parameters;
  const char* summary;
  unsigned options;
  std::vector<const char*> entry_points;
  FrameKind kind;
  bool transit;  // opens the transit state around the polls
  PollResult (*poll)(Session& session);
};

const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// Checks the command's own options against what the module accepts and
// fills *session. `protocol` is the run's "protocol" setting (the size of a
// transit write depends on its framing). A false return is a usage error.
bool PrepareSession(const Command& command, const Options& options, long protocol, Session* session,
                    std::string* error);

}  // namespace dravik::cli
