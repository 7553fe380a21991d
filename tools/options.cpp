#include "tools/options.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "tools/option_hints.h"

namespace dravik::cli {
namespace {

// One option that takes a value. GOption hands every value to OnValue,
// which knows from the spelling ("-c", "--quantity") which slot it fills, so
// that an empty value, a value given twice and the messages can name the
// option as it was typed.
struct ValueSlot {
  std::string* target;
  std::string given_as;  // "-c" or "--quantity", once given
};

struct Parser {
  std::vector<GOptionEntry> entries;
  std::vector<std::unique_ptr<ValueSlot>> slots;
  std::map<std::string, ValueSlot*> by_name;  // "-c", "--quantity"
  std::vector<std::pair<std::unique_ptr<gboolean>, bool*>> flags;
  int* verbose = nullptr;

  void Value(const char* name, char short_name, std::string* target, const char* help,
             const char* arg, bool hidden = false) {
    slots.push_back(std::make_unique<ValueSlot>(ValueSlot{target, ""}));
    by_name[std::string("--") + name] = slots.back().get();
    if (short_name != 0) {
      by_name[std::string("-") + short_name] = slots.back().get();
    }
    entries.push_back({name, short_name, hidden ? G_OPTION_FLAG_HIDDEN : 0, G_OPTION_ARG_CALLBACK,
                       reinterpret_cast<gpointer>(&OnValue), help, arg});
  }
  void Flag(const char* name, char short_name, bool* target, const char* help) {
    flags.emplace_back(std::make_unique<gboolean>(FALSE), target);
    entries.push_back(
        {name, short_name, 0, G_OPTION_ARG_NONE, flags.back().first.get(), help, nullptr});
  }
  void Foreign(const ForeignLetter& letter) {
    entries.push_back(
        {letter.long_name, letter.letter,
         static_cast<gint>(G_OPTION_FLAG_HIDDEN | (letter.takes_value ? 0 : G_OPTION_FLAG_NO_ARG)),
         G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&OnForeign), nullptr, nullptr});
  }
  GOptionEntry* Terminated() {
    entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
    return entries.data();
  }
  void Collect() {
    for (auto& [flag, target] : flags) {
      *target = *flag != FALSE;
    }
  }

  static gboolean CountVerbose(const gchar* /*name*/, const gchar* /*value*/, gpointer data,
                               GError** /*error*/) {
    ++*static_cast<Parser*>(data)->verbose;
    return TRUE;
  }

  // Records how each given option was spelled, for the messages.
  void Spellings(Options* options) const {
    for (const auto& slot : slots) {
      if (!slot->given_as.empty()) {
        options->given_as[slot->target] = slot->given_as;
      }
    }
  }

  static gboolean OnValue(const gchar* name, const gchar* value, gpointer data, GError** error) {
    auto* parser = static_cast<Parser*>(data);
    const auto it = parser->by_name.find(name);
    if (it == parser->by_name.end()) {
      return TRUE;
    }
    ValueSlot* slot = it->second;
    const std::string text = value != nullptr ? value : "";
    if (text.empty()) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "%s: empty value (leave the option out for its default)", name);
      return FALSE;
    }
    // -c and --quantity fill one field: either given before counts.
    for (const auto& other : parser->slots) {
      if (other->target == slot->target && !other->given_as.empty() &&
          (*slot->target != text || other.get() != slot)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s %s and %s %s: given twice",
                    other->given_as.c_str(), slot->target->c_str(), name, text.c_str());
        return FALSE;
      }
    }
    slot->given_as = name;
    *slot->target = text;
    return TRUE;
  }

  static gboolean OnForeign(const gchar* name, const gchar* /*value*/, gpointer /*data*/,
                            GError** error) {
    std::size_t count = 0;
    const ForeignLetter* letters = ForeignLetters(&count);
    for (std::size_t i = 0; i < count; ++i) {
      if (std::string("-") + letters[i].letter == name ||
          std::string("--") + letters[i].long_name == name) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "%s", letters[i].reason);
        return FALSE;
      }
    }
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "%s: no such option", name);
    return FALSE;
  }
};

// The option GLib names in "Unknown option -c".
std::string UnknownOption(const std::string& message) {
  const std::string prefix = "Unknown option ";
  return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : "";
}

// The number after a "-q" (before any "--"), or "".
std::string OldQuantity(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      break;
    }
    long long ignored = 0;
    std::string error;
    if (arg == "-q" && ParseNumber(argv[i + 1], "-q", 0, 1LL << 40, 0, &ignored, &error) &&
        *argv[i + 1] != '\0') {
      return argv[i + 1];
    }
  }
  return "";
}

void AddCommandOptions(unsigned sets, Parser& main, Options* o) {
  if ((sets & kRegisterRange) != 0) {
    main.Value("start", 0, &o->start,
               "First register as a PDU address, counted from 0 as on the wire (default 0)",
               "ADDR");
    main.Value("reference", 'r', &o->reference,
               "First register as a reference counted from 1, as mbpoll's -r: -r 1 is address 0 "
               "(with -0 counted from 0; default 1)",
               "REF");
    main.Flag("pdu-address", '0', &o->pdu_address,
              "-r counts from 0 (the PDU address), as mbpoll's -0");
    const bool writes = (sets & kWriteValues) != 0;
    main.Value("count", 'c', &o->quantity,
               writes ? "Number of values, as mbpoll's -c; the values give it, and a count "
                        "given must match them"
                      : "Number of values, as mbpoll's -c: a 32-bit type takes two registers "
                        "(default 1)",
               "N");
    main.Value("quantity", 0, &o->quantity,
               writes ? "Number of registers; the values give it, and a count given must match "
                        "them"
                      : "Number of registers, 1 to 125 (instead of -c)",
               "N");
  }
  if ((sets & kInstrument) != 0) {
    main.Value("function", 0, &o->function,
               "MODBUS function: 3 or 4 read (default by -t, else 3), 6 or 16 write (default 6 "
               "for one value, 16 for more)",
               "FN");
    main.Value("silence", 0, &o->silence,
               "Give up on an answer after this long without a byte (default 500)", "MS");
  }
  if ((sets & kFileRange) != 0) {
    main.Value("file", 0, &o->file, "File number, 1 to 65535 (required)", "N");
    main.Value("record", 0, &o->record, "First record number, 0 to 9999 (default 0)", "N");
    main.Value("records", 0, &o->records,
               (sets & kWriteValues) != 0 ? "Number of records the data make (default 1)"
                                          : "Number of records, 1 to 36 (default 1)",
               "N");
    if ((sets & kWriteValues) == 0) {
      main.Value("length", 'L', &o->length, "Registers per record (default 1)", "N");
    }
  }
  if ((sets & kExtraWord) != 0) {
    main.Value("extra", 0, &o->extra, "The extra 16-bit word (default 0)", "N");
  }
  if ((sets & kValueTypes) != 0) {
    main.Value("type", 't', &o->type,
               "Value types: u16, u16s (u16 with its signed view, \"59769 (-5767)\"), s16, "
               "hex, u32, s32, f32, or mbpoll's 4 (as u16s), 4:hex, 4:int, 4:float (3 for "
               "input registers); a list gives one per value, the last repeating (default "
               "u16)",
               "TYPE[,TYPE...]");
    main.Value("word-order", 0, &o->word_order,
               "Register order of 32-bit values: big (high word first, the default of this "
               "tool's type names) or little (the default of mbpoll's 4:int and 4:float)",
               "ORDER");
    main.Flag("big-endian", 'B', &o->big_endian,
              "32-bit values high word first, as mbpoll's -B (the same as --word-order big)");
  }
  if ((sets & (kWriteValues | kTransitData)) != 0) {
    main.Value("hex", 'x', &o->hex, "Raw bytes in hex instead of values (\"00 01 FF\")", "BYTES");
  }
  if ((sets & kTransitData) != 0) {
    main.Value("text", 'T', &o->text, "Text to send (C escapes such as \\r\\n allowed)", "TEXT");
    main.Flag("no-setup", 0, &o->no_setup,
              "Write without the line set-up (function 0x43 instead of 0x42); --bandwidth is "
              "needed all the same");
  }
  if ((sets & kTransitWanted) != 0) {
    main.Value("wanted", 'W', &o->wanted, "Bytes to receive at most, 1 to 65536 (default 256)",
               "N");
    main.Flag("first", 0, &o->first,
              "Return after the first poll that brings data instead of the whole answer");
  }
}

void AddChannelOptions(unsigned sets, Parser& channel, Parser& run, Options* o) {
  const bool transit = (sets & (kTransitData | kTransitWanted | kInstrument)) != 0;
  channel.Value("channel", 0, &o->channel_file, "Channel file (JSON)", "FILE");
  channel.Value("tcp", 0, &o->tcp, "Device over TCP (port 502 unless given)", "HOST[:PORT]");
  channel.Value("port", 'p', &o->port, "TCP port, as mbpoll's -p (default 502)", "PORT");
  channel.Value("serial", 0, &o->serial, "Device on a serial line", "PATH");
  channel.Value("baud", 'b', &o->baud,
                "Serial line speed, any standard rate from 50 to 4000000 (default 9600; "
                "mbpoll's -b takes 1200 to 921600, default 19200)",
                "N");
  channel.Value("serial-data-bits", 'd', &o->serial_data_bits,
                "Serial line data bits, 5 to 8 (default 8; mbpoll's -d takes 7 or 8)", "N");
  channel.Value("serial-stop-bits", 's', &o->serial_stop_bits,
                "Serial line stop bits, 1 or 2 (default 1)", "N");
  channel.Value("serial-parity", 'P', &o->serial_parity,
                "Serial line parity: none, even or odd, or N, E, O, as mbpoll's -P (default "
                "none; mbpoll's is even)",
                "PARITY");
  channel.Value("line", 0, &o->line, "Serial framing in one word (default 8N1)", "8N1");
  channel.Value("timeout", 0, &o->timeout, "Receive timeout (default 1000)", "MS");
  channel.Value("timeout-seconds", 'o', &o->timeout_seconds,
                "Receive timeout in seconds, as mbpoll's -o (default 1)", "S");
  channel.Value("connect-timeout", 0, &o->connect_timeout, "TCP connect timeout (default 3000)",
                "MS");
  channel.Value("deadline", 0, &o->deadline,
                "Exchange deadline: an answer's bytes may take this long in all (default: the "
                "timeout x (attempts + 2), 5000 with the defaults)",
                "MS");
  channel.Value("framing", 0, &o->framing,
                "Frame layout: plain (MODBUS/TCP, \"protocol\" 5, the default) or crc (CRC-16, "
                "\"protocol\" 1); or the \"protocol\" number 1, 3, 4 or 5",
                "plain|crc|N");
  channel.Value("protocol", 0, &o->framing, "The module's \"protocol\" setting (as --framing N)",
                "N");
  channel.Value("attempts", 0, &o->attempts,
                transit ? "\"attempts\": tries while the device answers busy (module default 0: "
                          "one try; other failures are never repeated)"
                        : "\"attempts\": empty receives a command tolerates (module default 3)",
                "N");
  channel.Value("unit", 'a', &o->unit,
                (sets & kInstrument) != 0
                    ? "Address of the MODBUS RTU instrument on the line, 1 to 247 (default 1)"
                    : "Unit identifier: fixed by this protocol (247 for the commands, 0 for the "
                      "transit exchanges); any other value is refused",
                "UNIT");
  channel.Value("mode", 'm', &o->mode,
                "tcp or rtu, as mbpoll's -m: a check only, the channel options choose the line",
                "MODE");
  if (transit) {
    channel.Value("bandwidth", 0, &o->bandwidth,
                  "Transit line \"bandwidth\" in bit/s, one of 300 ... 115200 (required for "
                  "every transit write, with line set-up or without: the module reads it for "
                  "each)",
                  "N");
    channel.Value("data-bits", 0, &o->data_bits, "Transit line \"dataBits\", 5 to 8 (default 8)",
                  "N");
    channel.Value("stop-bits", 0, &o->stop_bits, "Transit line \"stopBits\", 1 or 2 (default 1)",
                  "N");
    channel.Value("parity", 0, &o->parity,
                  "Transit line \"parity\": none, odd, even, mark or space (the words and "
                  "letters of -P), or the module's number 0 to 4 in that order (default none)",
                  "PARITY");
    channel.Value("rec-begin-timeout", 0, &o->rec_begin_timeout,
                  "Transit \"recBeginTimeout\": wait for the first answer byte; counted in "
                  "whole seconds (default 1000 bit times)",
                  "MS");
    channel.Value("rec-bytes-timeout", 0, &o->rec_bytes_timeout,
                  "Transit \"recBytesTimeout\": pause before each poll (default 64 bit times, "
                  "at least 10)",
                  "MS");
  }
  run.Value("interval", 'l', &o->interval, "Poll every MS milliseconds, as mbpoll's -l", "MS");
  run.Value("polls", 'n', &o->polls, "Number of polls (default 1, or until Ctrl-C with -l)", "N");
  run.Flag("once", '1', &o->once, "Poll once, as mbpoll's -1 (the default without -l)");
  run.Flag("trace", 0, &o->trace, "Show every frame sent and received, decoded");
  run.Flag("csv", 0, &o->csv,
           "One CSV row per value: time, poll, status, exception, record, address, reference, "
           "type, value");
  run.Flag("changes", 0, &o->changes,
           "Print a value only when it differs from the last poll; a change of status is a "
           "change too, and the first good poll after a failure repeats every value");
}

}  // namespace

bool ParseOptions(int argc, char** argv, unsigned sets, const OptionsHelp& help, Options* options,
                  std::string* help_text, std::string* error) {
  Parser main;
  Parser channel;
  Parser run;
  AddCommandOptions(sets, main, options);
  if ((sets & kChannel) != 0) {
    AddChannelOptions(sets, channel, run, options);
  }
  main.Value("module", 0, &options->module,
             "The protocol module (default: L-Dravik.so beside dravik, else the installed one)",
             "PATH");
  main.Flag("json", 'j', &options->json, "One JSON object per line (JSON lines)");
  main.verbose = &options->verbose;
  main.entries.push_back({"verbose", 'v', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
                          reinterpret_cast<gpointer>(&Parser::CountVerbose),
                          "Show the settings and the module's log lines (-vv: debug lines too)",
                          nullptr});
  main.Flag("quiet", 'q', &options->quiet,
            "As mbpoll's -q: no banner or settings block, which dravik never prints (-v shows "
            "the settings)");
  main.Flag("version", 'V', &options->version, "Show the version");
  main.Flag("help", 'h', &options->help, "Show this help");
  std::size_t foreign_count = 0;
  const ForeignLetter* foreign = ForeignLetters(&foreign_count);
  for (std::size_t i = 0; i < foreign_count; ++i) {
    main.Foreign(foreign[i]);
  }

  GOptionContext* context = g_option_context_new(help.parameters);
  // Usage lines name the whole command: "dravik read-holding [OPTION...]".
  const std::string command = argv[0];
  std::string program = "dravik " + command;
  std::vector<char*> args(argv, argv + argc);
  args[0] = program.data();
  argv = args.data();
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_set_summary(context, help.summary);
  g_option_context_set_description(context, help.description);
  // Every group under its own heading, the command's first: a main group
  // would be listed last, as GLib's "Application Options:".
  GOptionGroup* main_group =
      g_option_group_new("command", "Command:", "Show the command's options", &main, nullptr);
  g_option_group_add_entries(main_group, main.Terminated());
  g_option_context_add_group(context, main_group);
  if ((sets & kChannel) != 0) {
    GOptionGroup* channel_group =
        g_option_group_new("channel", "Channel:", "Show the channel options", &channel, nullptr);
    g_option_group_add_entries(channel_group, channel.Terminated());
    g_option_context_add_group(context, channel_group);
    GOptionGroup* run_group =
        g_option_group_new("run", "Polling:", "Show the polling options", &run, nullptr);
    g_option_group_add_entries(run_group, run.Terminated());
    g_option_context_add_group(context, run_group);
  }
  // -q takes no value now (mbpoll's quiet); "-q 3", this tool's old
  // register count, must not leave a 3 behind as a value to write.
  if (const std::string old_count = OldQuantity(argc, argv); !old_count.empty()) {
    *error = "-q " + old_count +
             ": -q is mbpoll's quiet flag and takes no value; the register count is --quantity " +
             old_count;
    g_option_context_free(context);
    return false;
  }
  GError* parse_error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &parse_error) != FALSE;
  if (!parsed) {
    *error = parse_error->message;
    const std::string hint = HintForUnknownOption(UnknownOption(*error), command);
    if (!hint.empty()) {
      *error += ": " + hint;
    }
    g_error_free(parse_error);
  } else {
    for (Parser* parser : {&main, &channel, &run}) {
      parser->Collect();
      parser->Spellings(options);
    }
    bool dashes = false;
    for (int i = 1; i < argc; ++i) {
      if (!dashes && std::string(argv[i]) == "--") {
        dashes = true;
        continue;
      }
      options->values.emplace_back(argv[i]);
    }
    if (options->help) {
      gchar* text = g_option_context_get_help(context, FALSE, nullptr);
      *help_text = text;
      g_free(text);
    }
  }
  g_option_context_free(context);
  return parsed;
}

bool ParseNumber(const std::string& text, const char* option, long long low, long long high,
                 long long fallback, long long* out, std::string* error) {
  if (text.empty()) {
    *out = fallback;
    return true;
  }
  const char* p = text.c_str();
  const char* end = p + text.size();
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int base = 10;
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(p, end, value, base);
  if (ec == std::errc() && ptr == end && p != end) {
    value = negative ? -value : value;
    if (value >= low && value <= high) {
      *out = value;
      return true;
    }
    *error = std::string(option) + " " + text + ": must be " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  *error = std::string(option) + " \"" + text + "\": not a whole number (want " +
           std::to_string(low) + " to " + std::to_string(high) + ")";
  return false;
}

std::string Options::Given(const std::string& field, const char* long_name) const {
  const auto it = given_as.find(&field);
  return it != given_as.end() ? it->second : std::string("--") + long_name;
}

}  // namespace dravik::cli
