// Command-line options of every subcommand, parsed with GLib's
// GOptionContext: the channel (a channel file and/or flags), the run (poll
// count and interval, trace, verbosity, JSON, CSV) and each command's own.
//
// Short letters follow mbpoll: a letter that mbpoll has means the same
// thing here, or is refused with a line that says where the setting lives in
// dravik (see option_hints.h); docs/cli.md says which, letter by letter.
// Everything else is a long option.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostlib/channel_config.h"

namespace dravik::cli {

// Which command options a subcommand takes.
enum OptionSet : unsigned {
  kRegisterRange = 1U << 0,  // --start, -r, -0, -c, --quantity
  kFileRange = 1U << 1,      // --file, --record, --records, --length
  kValueTypes = 1U << 2,     // -t, --word-order, -B
  kWriteValues = 1U << 3,    // VALUE... or --hex
  kExtraWord = 1U << 4,      // --extra
  kTransitData = 1U << 5,    // --hex or --text, --no-setup
  kTransitWanted = 1U << 6,  // --wanted, --first
  kChannel = 1U << 7,        // the channel options
  kInstrument = 1U << 8,     // transit-modbus: --function, -a is the instrument's address
};

struct Options {
  // channel
  std::string channel_file, tcp, port, serial, line, module;
  std::string baud, serial_data_bits, serial_stop_bits, serial_parity;
  std::string timeout, timeout_seconds, connect_timeout, deadline;
  std::string framing, attempts, unit, mode, bandwidth, data_bits, stop_bits, parity,
      rec_begin_timeout, rec_bytes_timeout;
  // run
  std::string interval, polls;
  bool once = false, trace = false, json = false, csv = false, changes = false, version = false,
       help = false, quiet = false;
  int verbose = 0;
  // command
  std::string start, reference, count, quantity, type, word_order, file, record, records, length,
      extra, hex, text, wanted, function, silence;
  bool pdu_address = false, big_endian = false, no_setup = false, first = false;
  std::vector<std::string> values;  // positional
  // How each given option was spelled ("-c", "--quantity"), by its field.
  std::map<const std::string*, std::string> given_as;

  Options() = default;
  Options(const Options&) = delete;  // given_as points into the object
  Options& operator=(const Options&) = delete;
  // "-c" or "--quantity": the option of `field` as the user wrote it, else
  // its long name.
  [[nodiscard]] std::string Given(const std::string& field, const char* long_name) const;
  // "-c 126": the option and its value.
  [[nodiscard]] std::string GivenWith(const std::string& field, const char* long_name) const {
    return Given(field, long_name) + " " + field;
  }
};

struct OptionsHelp {
  const char* parameters;  // "[VALUE...]"
  const char* summary;
  const char* description;
};

// Parses argv (argv[0] is the subcommand's name). On a usage error returns
// false with *error (one line naming the option); --help sets
// options->help and fills *help_text.
bool ParseOptions(int argc, char** argv, unsigned sets, const OptionsHelp& help, Options* options,
                  std::string* help_text, std::string* error);

// A whole number in C notation (decimal or 0x hexadecimal) within
// [low, high]; an empty text gives `fallback`. `option` is how the message
// names it ("--quantity", "-c").
bool ParseNumber(const std::string& text, const char* option, long long low, long long high,
                 long long fallback, long long* out, std::string* error);

// Where the module's settings of a run came from, for -v.
struct SettingSource {
  std::string key;    // "protocol"
  std::string value;  // "5"
  std::string from;   // "default", "--framing", "channel file"
};

// The channel from --channel FILE and the flags, the flags winning, with
// every setting checked against what the module accepts. A channel-file
// problem is reported in *file_error (a setup error), a bad flag or value in
// *error (a usage error). `sets` (the command's OptionSet) says which
// settings the command uses; `sources` (optional) receives where each
// module setting came from.
bool BuildChannel(const Options& options, unsigned sets, host::ChannelConfig* config,
                  std::string* error, std::string* file_error,
                  std::vector<SettingSource>* sources = nullptr);

// The default port of --tcp HOST and -p.
inline constexpr std::uint16_t kModbusTcpPort = 502;

}  // namespace dravik::cli
