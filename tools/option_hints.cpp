#include "tools/option_hints.h"

#include <cstring>
#include <iterator>

namespace dravik::cli {
namespace {

constexpr ForeignLetter kForeign[] = {
    {"mbpoll-slave-id",
     "-u is mbpoll's report slave id, which this protocol does not carry; dravik identity "
     "shows the module's identity",
     'u', false},
    {"mbpoll-rs485-after",
     "-R is mbpoll's RS-485 mode: dravik does not drive RTS (use an adapter that switches by "
     "itself); the number of file records is --records",
     'R', false},
    {"mbpoll-rs485-while",
     "-F is mbpoll's RS-485 mode: dravik does not drive RTS (use an adapter that switches by "
     "itself)",
     'F', false},
    {"mbpoll-licence",
     "-w is mbpoll's licence text: dravik --version shows the version; the word order of "
     "32-bit values is --word-order big|little (or -B)",
     'w', false},
    {"no-rs485-delay",
     "-4: no such option; dravik does not drive RTS (use an adapter that switches by itself)", '4',
     true},
    {"no-int-order", "-i: no such option; 32-bit values high word first are -B (--word-order big)",
     'i', false},
    {"no-float-order",
     "-f: no such option; 32-bit values high word first are -B (--word-order big); the file "
     "number is --file",
     'f', false},
    {"no-enron",
     "-e: no such option; dravik reads no Enron 32-bit registers; the extra word of fn100 is "
     "--extra",
     'e', false},
};

struct Hint {
  const char* option;
  const char* command;  // a command prefix ("transit-", "read-file"), or "" for any
  const char* text;
};

// Longest-known first: an entry for a command prefix wins over one for any.
constexpr Hint kHints[] = {
    {"-r", "read-file", "the first record number is --record (records count from 0)"},
    {"-r", "write-file", "the first record number is --record (records count from 0)"},
    {"-c", "read-file", "the number of records is --records; a channel file is --channel"},
    {"-c", "write-file", "the number of records is --records; a channel file is --channel"},
    {"--quantity", "read-file", "the number of records is --records, their length -L"},
    {"--quantity", "write-file", "the number of records is --records"},
    {"-r", "transit-", "a transit write has no register address"},
    {"-c", "transit-", "a channel file is --channel; the bytes to receive are -W"},
    {"-t", "transit-", "transit-modbus reads registers from an instrument behind the line"},
    {"-c", "", "a channel file is --channel FILE"},
    {"-s", "", "the first register is --start ADDR (from 0) or -r REF (from 1)"},
    {"-p", "", "the framing is --framing plain|crc; -p is the TCP port, as in mbpoll"},
    {"-0", "", "-0 applies to -r of the register commands"},
    {"--bandwidth", "", "the transit line's settings apply to the transit commands"},
    {"--data-bits", "",
     "the transit line's settings apply to the transit commands; the serial line to the "
     "device is -d"},
    {"--stop-bits", "",
     "the transit line's settings apply to the transit commands; the serial line to the "
     "device is -s"},
    {"--parity", "",
     "the transit line's settings apply to the transit commands; the serial line to the "
     "device is -P"},
    {"--rec-begin-timeout", "", "the transit line's settings apply to the transit commands"},
    {"--rec-bytes-timeout", "", "the transit line's settings apply to the transit commands"},
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

const ForeignLetter* ForeignLetters(std::size_t* count) {
  *count = std::size(kForeign);
  return kForeign;
}

std::string HintForUnknownOption(const std::string& option, const std::string& command) {
  std::string name = option;
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    name.resize(eq);
  }
  for (const Hint& hint : kHints) {
    if (name == hint.option && StartsWith(command, hint.command)) {
      return hint.text;
    }
  }
  return "";
}

}  // namespace dravik::cli
