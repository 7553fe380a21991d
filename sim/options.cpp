#include "sim/options.h"

#include <glib.h>

#include <cstdio>

#include "sim/config_file.h"
#include "sim/config_text.h"
#include "sim/instrument_options.h"
#include "sim/line_script.h"

#ifndef DRAVIK_SIM_VERSION
#define DRAVIK_SIM_VERSION "0"
#endif

namespace dravik::sim {
namespace {

constexpr const char* kSummary =
    "A simulated Dravik device: answers the requests of the L-Dravik module\n"
    "(functions 3, 4, 20, 21, 100 and the transit functions 0x41, 0x42, 0x43)\n"
    "in plain MBAP or CRC-16 framing, over TCP and over a tty or pseudo-terminal.\n"
    "Also answers functions 6 and 16, so MODBUS/TCP clients can read and write it.";

constexpr const char* kDescription =
    "Startup lines on standard output, one per end, flushed as each end is ready:\n"
    "  listening on ADDRESS:PORT     (the port really bound, also for port 0)\n"
    "  pty PATH                      (--pty: the slave side to open)\n"
    "  serial PATH                   (--serial)\n"
    "Everything else goes to standard error.\n"
    "\n"
    "Fault rules (--fault, repeatable): KIND[:VALUE][,fn=F][,after=M][,count=N]\n"
    "  exception:CODE  answer exception CODE      busy         answer exception 6\n"
    "  silence         no answer                  drop         close the connection\n"
    "  delay:MS        answer MS ms late          split[:MS]   one byte per write, MS ms apart\n"
    "  bad-crc         wrong CRC-16 (CRC frames)  bad-tid      transaction identifier + 1\n"
    "  truncate:N      only the first N bytes of the answer\n"
    "  fn=F: only function F; after=M: let M matching requests pass first;\n"
    "  count=N: then apply to N requests only.\n"
    "\n"
    "With --control, standard input takes one command a line, each answered by one line on\n"
    "standard output (\"ok\", \"error: ...\" or \"state {...}\"):\n"
    "  fault RULE | instrument-fault RULE | clear-faults | holding ADDR=V[,V...] |\n"
    "  input ADDR=V[,V...] |\n"
    "  line HEX (the transit line produces these bytes) | state | quit\n"
    "\n"
    "Signals: SIGTERM and SIGINT stop the simulator (writing the state file\n"
    "first); SIGUSR1 writes the state file.";

struct Raw {
  gchar** listen = nullptr;
  gchar* serial = nullptr;
  gint serial_baud = 9600;
  gboolean pty = FALSE;
  gchar* config = nullptr;
  gchar* framing = nullptr;
  gboolean strict = FALSE;
  gchar** units = nullptr;
  gchar** holding = nullptr;
  gchar** input = nullptr;
  gchar* holding_fill = nullptr;
  gchar* input_fill = nullptr;
  gint files = -1;
  gint records = -1;
  gchar* file_model = nullptr;
  gchar* fn100_model = nullptr;
  gchar* line_script = nullptr;
  gboolean line_pace = FALSE;
  gdouble line_latency = -1;
  gchar* empty_poll = nullptr;
  gint max_poll = -1;
  gboolean clear_on_write = FALSE;
  gchar** faults = nullptr;
  gchar* state = nullptr;
  gint max_connections = 1024;
  gint idle_timeout = 60000;
  gint send_timeout = 5000;
  gboolean verbose = FALSE;
  gboolean control = FALSE;
  gchar* arrivals = nullptr;
  gdouble arrivals_gap = 200;
  gboolean version = FALSE;

  ~Raw() {
    g_strfreev(listen);
    g_free(serial);
    g_free(config);
    g_free(framing);
    g_strfreev(units);
    g_strfreev(holding);
    g_strfreev(input);
    g_free(holding_fill);
    g_free(input_fill);
    g_free(file_model);
    g_free(fn100_model);
    g_free(line_script);
    g_free(empty_poll);
    g_strfreev(faults);
    g_free(state);
    g_free(arrivals);
  }
};

bool IsTtySpeed(int baud) {
  for (const int speed : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    if (baud == speed) {
      return true;
    }
  }
  return false;
}

// *input_failed tells an input file that cannot be used at all from a bad
// option or a file that breaks its schema.
bool Apply(const Raw& raw, const InstrumentFlags& instrument, SimOptions* options,
           std::string* error, bool* input_failed) {
  DeviceConfig& device = options->device;
  if (raw.config != nullptr && !LoadConfigFile(raw.config, &device, error, input_failed)) {
    return false;
  }
  for (gchar** item = raw.listen; item != nullptr && *item != nullptr; ++item) {
    ListenAddress address;
    if (!common::ParseEndpoint(*item, common::PortZero::kAllowed, &address, error)) {
      return false;
    }
    options->listen.push_back(address);
  }
  if (raw.serial != nullptr) {
    options->serial_path = raw.serial;
  }
  options->serial_baud = raw.serial_baud;
  if (!IsTtySpeed(raw.serial_baud)) {
    *error =
        "--serial-baud: one of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
        "115200, 230400";
    return false;
  }
  options->pty = raw.pty != FALSE;
  if (options->listen.empty() && options->serial_path.empty() && !options->pty) {
    ListenAddress address;
    common::ParseEndpoint(kDefaultListen, common::PortZero::kAllowed, &address, error);
    options->listen.push_back(address);
  }
  if (raw.framing != nullptr && !ParseFramingMode(raw.framing, &device.framing)) {
    *error = std::string("--framing: expected auto, plain or crc, got '") + raw.framing + "'";
    return false;
  }
  if (raw.strict != FALSE) {
    device.strict = true;
  }
  if (raw.units != nullptr) {
    device.units.clear();
  }
  for (gchar** item = raw.units; item != nullptr && *item != nullptr; ++item) {
    std::uint64_t unit = 0;
    if (!ParseUnsignedText(*item, 255, &unit)) {
      *error = std::string("--unit: expected 0 to 255, got '") + *item + "'";
      return false;
    }
    device.units.push_back(static_cast<std::uint8_t>(unit));
  }
  if (raw.holding_fill != nullptr && !ParseFillText(raw.holding_fill, &device.holding.fill)) {
    *error = "--holding-fill: expected index, complement, zero or a number";
    return false;
  }
  if (raw.input_fill != nullptr && !ParseFillText(raw.input_fill, &device.input.fill)) {
    *error = "--input-fill: expected index, complement, zero or a number";
    return false;
  }
  for (gchar** item = raw.holding; item != nullptr && *item != nullptr; ++item) {
    if (!ParseRegisterValues(*item, &device.holding.values, error)) {
      return false;
    }
  }
  for (gchar** item = raw.input; item != nullptr && *item != nullptr; ++item) {
    if (!ParseRegisterValues(*item, &device.input.values, error)) {
      return false;
    }
  }
  if (raw.files >= 0) {
    if (raw.files > 65535) {
      *error = "--files: at most 65535";
      return false;
    }
    device.files.count = static_cast<std::uint16_t>(raw.files);
  }
  if (raw.records >= 0) {
    if (raw.records > 65536) {
      *error = "--records: at most 65536";
      return false;
    }
    device.files.records = static_cast<std::uint32_t>(raw.records);
  }
  if (raw.file_model != nullptr && !ParseFileModel(raw.file_model, &device.files.model)) {
    *error = "--file-model: expected records or registers";
    return false;
  }
  if (raw.fn100_model != nullptr &&
      !ParseFunction100Model(raw.fn100_model, &device.function100_model)) {
    *error = "--fn100-model: expected log or registers";
    return false;
  }
  LineConfig& line = device.line;
  if (raw.line_script != nullptr) {
    line.kind = LineKind::kScript;
    line.script_path = raw.line_script;
  }
  if (raw.line_pace != FALSE) {
    line.pace = true;
  }
  if (raw.line_latency >= 0) {
    line.latency_ms = raw.line_latency;
  }
  if (raw.empty_poll != nullptr) {
    const std::string mode = raw.empty_poll;
    if (mode != "empty" && mode != "exception") {
      *error = "--empty-poll: expected empty or exception";
      return false;
    }
    line.empty_poll_exception = mode == "exception";
  }
  if (raw.max_poll >= 0) {
    if (raw.max_poll < 1 || raw.max_poll > 8192) {
      *error = "--max-poll: 1 to 8192";
      return false;
    }
    line.max_poll = static_cast<std::size_t>(raw.max_poll);
  }
  if (raw.clear_on_write != FALSE) {
    line.clear_on_write = true;
  }
  if (!ApplyInstrumentFlags(instrument, &line, error)) {
    return false;
  }
  if (line.kind == LineKind::kScript) {
    const auto script = LoadLineScript(line.script_path, error, input_failed);
    if (!script.has_value()) {
      return false;
    }
    line.script = *script;
  }
  for (gchar** item = raw.faults; item != nullptr && *item != nullptr; ++item) {
    std::string why;
    const auto rule = ParseFaultRule(*item, &why);
    if (!rule.has_value()) {
      *error = std::string("--fault ") + *item + ": " + why;
      return false;
    }
    device.faults.push_back(*rule);
  }
  if (!ValidateConfig(device, error)) {
    return false;
  }
  if (raw.state != nullptr) {
    options->state_path = raw.state;
  }
  if (raw.max_connections < 1) {
    *error = "--max-connections: 1 or more";
    return false;
  }
  options->connections.max_connections = raw.max_connections;
  if (raw.idle_timeout < 0) {
    *error = "--idle-timeout: 0 (never) or more milliseconds";
    return false;
  }
  options->connections.idle_timeout_ms = raw.idle_timeout;
  if (raw.send_timeout < 1) {
    *error = "--send-timeout: 1 or more milliseconds";
    return false;
  }
  options->connections.send_timeout_ms = raw.send_timeout;
  if (raw.arrivals != nullptr) {
    options->arrivals_path = raw.arrivals;
  }
  if (raw.arrivals_gap <= 0) {
    *error = "--arrivals-gap: above 0";
    return false;
  }
  options->arrivals_gap_ms = raw.arrivals_gap;
  options->verbose = raw.verbose != FALSE;
  options->control = raw.control != FALSE;
  return true;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, SimOptions* options, std::string* error) {
  Raw raw;
  InstrumentFlags instrument;
  const GOptionEntry entries[] = {
      {"listen", 'l', 0, G_OPTION_ARG_STRING_ARRAY, &raw.listen,
       "Serve MODBUS/TCP on ADDRESS:PORT (repeatable; port 0 picks a free one; default "
       "127.0.0.1:1502 unless only --serial or --pty is given)",
       "ADDRESS:PORT"},
      {"serial", 0, 0, G_OPTION_ARG_FILENAME, &raw.serial, "Serve the same protocol on a tty",
       "PATH"},
      {"serial-baud", 0, 0, G_OPTION_ARG_INT, &raw.serial_baud,
       "Bit rate set on a real tty (default 9600)", "N"},
      {"pty", 0, 0, G_OPTION_ARG_NONE, &raw.pty,
       "Create a pseudo-terminal, serve its master side and print \"pty PATH\"", nullptr},
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &raw.config,
       "Device contents and behaviour from a JSON file (flags override it)", "FILE"},
      {"framing", 0, 0, G_OPTION_ARG_STRING, &raw.framing,
       "auto (per frame, default), plain (MBAP only) or crc (MBAP + CRC-16)", "MODE"},
      {"strict", 0, 0, G_OPTION_ARG_NONE, &raw.strict,
       "MODBUS limits: refuse count 0 and wrapped byte counts the module may send", nullptr},
      {"unit", 'u', 0, G_OPTION_ARG_STRING_ARRAY, &raw.units,
       "Answer only this unit identifier (repeatable; default: every unit)", "N"},
      {"holding", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.holding,
       "Set holding registers from ADDRESS on (repeatable)", "ADDRESS=V[,V...]"},
      {"input", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.input,
       "Set input registers from ADDRESS on (repeatable)", "ADDRESS=V[,V...]"},
      {"holding-fill", 0, 0, G_OPTION_ARG_STRING, &raw.holding_fill,
       "Unset holding registers: index (default), complement, zero or a number", "FILL"},
      {"input-fill", 0, 0, G_OPTION_ARG_STRING, &raw.input_fill,
       "Unset input registers: complement (default: 0xFFFF - address), index, zero or a number",
       "FILL"},
      {"files", 0, 0, G_OPTION_ARG_INT, &raw.files, "Files 1..N exist (default 4)", "N"},
      {"records", 0, 0, G_OPTION_ARG_INT, &raw.records,
       "Record numbers 0..N-1 exist in every file (default 10000)", "N"},
      {"file-model", 0, 0, G_OPTION_ARG_STRING, &raw.file_model,
       "records (default: each record number has its own registers) or registers (MODBUS: a "
       "file is one run of registers)",
       "MODEL"},
      {"fn100-model", 0, 0, G_OPTION_ARG_STRING, &raw.fn100_model,
       "log (default: function 100 is confirmed and logged) or registers (it also writes the "
       "registers it carries into the holding table)",
       "MODEL"},
      {"line-script", 0, 0, G_OPTION_ARG_FILENAME, &raw.line_script,
       "The transit line answers from a script (REQUEST-HEX -> ANSWER-HEX lines) instead of "
       "echoing",
       "FILE"},
      {"line-pace", 0, 0, G_OPTION_ARG_NONE, &raw.line_pace,
       "Line bytes take their character time at the line's baud rate", nullptr},
      {"line-latency", 0, 0, G_OPTION_ARG_DOUBLE, &raw.line_latency,
       "Milliseconds before the line's answer begins (default 0)", "MS"},
      {"empty-poll", 0, 0, G_OPTION_ARG_STRING, &raw.empty_poll,
       "Poll with nothing to give: empty (default: an empty body) or exception (exception 4)",
       "MODE"},
      {"max-poll", 0, 0, G_OPTION_ARG_INT, &raw.max_poll,
       "Most line bytes in one poll answer (default 1536)", "N"},
      {"clear-on-write", 0, 0, G_OPTION_ARG_NONE, &raw.clear_on_write,
       "A transit write drops line bytes not polled yet", nullptr},
      {"fault", 'f', 0, G_OPTION_ARG_STRING_ARRAY, &raw.faults,
       "Add a fault rule (repeatable; see below)", "RULE"},
      {"state-file", 's', 0, G_OPTION_ARG_FILENAME, &raw.state,
       "Keep the device's state as JSON in FILE (rewritten after each change)", "FILE"},
      {"max-connections", 0, 0, G_OPTION_ARG_INT, &raw.max_connections,
       "Most TCP connections served at once on each listening address (default 1024); a new one "
       "closes the one idle longest",
       "N"},
      {"idle-timeout", 0, 0, G_OPTION_ARG_INT, &raw.idle_timeout,
       "Close a TCP connection that sends nothing for MS milliseconds (default 60000; 0: never)",
       "MS"},
      {"send-timeout", 0, 0, G_OPTION_ARG_INT, &raw.send_timeout,
       "Close a TCP connection whose peer takes no answer for MS milliseconds (default 5000)",
       "MS"},
      {"control", 0, 0, G_OPTION_ARG_NONE, &raw.control,
       "Take commands on standard input (fault, instrument-fault, clear-faults, holding, input, "
       "line, state, quit)",
       nullptr},
      {"arrivals", 0, 0, G_OPTION_ARG_FILENAME, &raw.arrivals,
       "Write, per TCP connection, when each poll arrived (one line per connection as it "
       "closes; for fleet benchmarks)",
       "FILE"},
      {"arrivals-gap", 0, 0, G_OPTION_ARG_DOUBLE, &raw.arrivals_gap,
       "Quiet time that begins a new poll in --arrivals (default 200)", "MS"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &raw.verbose,
       "Log every request and answer (hex and decoded) to standard error", nullptr},
      {"version", 'V', 0, G_OPTION_ARG_NONE, &raw.version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new("- simulated Dravik device");
  g_option_context_set_summary(context, kSummary);
  g_option_context_set_description(context, kDescription);
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_main_entries(context, instrument.entries.data(), nullptr);
  GError* failure = nullptr;
  const gboolean parsed = g_option_context_parse(context, &argc, &argv, &failure);
  g_option_context_free(context);
  if (parsed == FALSE) {
    *error = failure->message;
    g_error_free(failure);
    return ParseResult::kError;
  }
  if (raw.version != FALSE) {
    std::printf("dravik-sim %s\n", DRAVIK_SIM_VERSION);
    return ParseResult::kExit;
  }
  if (argc > 1) {
    *error = std::string("unexpected argument '") + argv[1] + "'";
    return ParseResult::kError;
  }
  bool input_failed = false;
  if (!Apply(raw, instrument, options, error, &input_failed)) {
    return input_failed ? ParseResult::kInputError : ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace dravik::sim
