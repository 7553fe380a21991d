// Command-line options of every subcommand, parsed with GLib's
// GOptionContext: the channel (a channel file and/or flags), the run (poll
// count and interval, trace, verbosity, JSON) and each command's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostlib/channel_config.h"

namespace dravik::cli {

// Which command options a subcommand takes.
enum OptionSet : unsigned {
  kRegisterRange = 1U << 0,  // --start, --quantity
  kFileRange = 1U << 1,      // --file, --record, --records, --length
  kValueTypes = 1U << 2,     // --type, --word-order
  kWriteValues = 1U << 3,    // VALUE... or --hex
  kExtraWord = 1U << 4,      // --extra
  kTransitData = 1U << 5,    // --hex or --text, --no-setup
  kTransitWanted = 1U << 6,  // --wanted, --first
  kChannel = 1U << 7,        // the channel options
};

struct Options {
  // channel
  std::string channel_file, tcp, serial, line, module;
  std::string baud, timeout, connect_timeout;
  std::string protocol, attempts, bandwidth, data_bits, stop_bits, parity, rec_begin_timeout,
      rec_bytes_timeout;
  // run
  std::string interval, polls;
  bool trace = false, json = false, version = false, help = false;
  int verbose = 0;
  // command
  std::string start, quantity, type, word_order, file, record, records, length, extra, hex, text,
      wanted;
  bool no_setup = false, first = false;
  std::vector<std::string> values;  // positional
};

struct OptionsHelp {
  const char* parameters;  // "[VALUE...]"
  const char* summary;
  const char* description;
};

// Parses argv (argv[0] is the subcommand's name). On a usage error returns
// false with *error; --help sets options->help and fills *help_text.
bool ParseOptions(int argc, char** argv, unsigned sets, const OptionsHelp& help, Options* options,
                  std::string* help_text, std::string* error);

// A whole number in C notation (decimal or 0x hexadecimal) within
// [low, high]; an empty text gives `fallback`.
bool ParseNumber(const std::string& text, const char* option, long long low, long long high,
                 long long fallback, long long* out, std::string* error);

// The channel from -c FILE and the flags, the flags winning. A channel-file
// problem is reported in *file_error (a setup error), a bad flag in
// *error (a usage error).
bool BuildChannel(const Options& options, host::ChannelConfig* config, std::string* error,
                  std::string* file_error);

}  // namespace dravik::cli
