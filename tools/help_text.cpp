#include "tools/help_text.h"

namespace dravik::cli {
namespace {

struct Examples {
  const char* command;
  const char* lines;  // each "  dravik ...\n", with a comment line before it
};

// One or two for each command: the habit it serves and its own options.
constexpr Examples kExamples[] = {
    {"read-holding",
     "  # three registers from reference 17 (address 16), as mbpoll -r 17 -c 3\n"
     "  dravik read-holding --tcp 192.0.2.10 -r 17 -c 3\n"
     "  # two floats from address 0x10 every second, with the frames\n"
     "  dravik read-holding --tcp 192.0.2.10 --start 0x10 -c 2 -t f32 -l 1000 --trace\n"},
    {"read-input",
     "  # ten input registers every 5 s as CSV, a row only when something changes\n"
     "  dravik read-input --channel channel.json -c 10 -l 5000 --csv --changes\n"
     "  # mbpoll's input-register form: -t 3:int reads 32-bit values low word first\n"
     "  dravik read-input --tcp 192.0.2.10 -r 1 -c 2 -t 3:int\n"},
    {"read-file",
     "  # two records of three registers from file 4, starting at record 10\n"
     "  dravik read-file --channel channel.json --file 4 --record 10 --records 2 -L 3 -t hex\n"},
    {"write-file",
     "  # one record of two registers to file 3, record 7\n"
     "  dravik write-file --channel channel.json --file 3 --record 7 1 0x0002\n"},
    {"fn100",
     "  # two signed registers from address 0x10 with the extra word 0x0102\n"
     "  dravik fn100 --channel channel.json --start 0x10 --extra 0x0102 -t s16 -- -5 7\n"},
    {"transit-write",
     "  # a line of text to the serial line behind the device at 9600 bit/s\n"
     "  dravik transit-write --tcp 192.0.2.10 --bandwidth 9600 --text 'RESET\\r\\n'\n"},
    {"transit-receive",
     "  # what the line behind the device has answered, up to 64 bytes\n"
     "  dravik transit-receive --tcp 192.0.2.10 -W 64\n"},
    {"transit-request",
     "  # ask the instrument behind the device and show its answer\n"
     "  dravik transit-request --tcp 192.0.2.10 --bandwidth 9600 --text 'ID?\\r\\n' -W 64\n"},
    {"transit-modbus",
     "  # two holding registers from reference 1 of RTU instrument 5 behind the device\n"
     "  dravik transit-modbus --tcp 192.0.2.10 --bandwidth 19200 --parity even -a 5 -r 1 -c 2\n"
     "  # write 1200 to its register at address 0x20 (function 6)\n"
     "  dravik transit-modbus --tcp 192.0.2.10 --bandwidth 19200 -a 5 --start 0x20 1200\n"},
    {"identity",
     "  # the module's identity record, for a script\n"
     "  dravik identity --json\n"},
};

constexpr char kCommon[] =
    "Exit status: 0 every poll succeeded; 1 the module or the device reported a status;\n"
    "2 usage error; 3 setup error (channel file, module, missing entry point, or a serial\n"
    "device that is missing or no tty, reported as connect failed (101)); 4 the line failed\n"
    "(host codes 101 connect failed, 102 send failed, 103 receive failed, 104 receive\n"
    "timeout). In a polling loop the last failed poll decides; a poll cut short by Ctrl-C\n"
    "does not.\n"
    "Values starting with '-' follow a '--'. Numbers may be given in hex (0x10).\n";

}  // namespace

std::string CommandDescription(const std::string& command) {
  for (const Examples& e : kExamples) {
    if (command == e.command) {
      return std::string("Examples:\n") + e.lines + "\n" + kCommon;
    }
  }
  return kCommon;
}

std::string GeneralDescription() {
  return std::string(kCommon) +
         "\n"
         "Registers: --start ADDR counts from 0 (the PDU address, as on the wire and in the\n"
         "trace); -r REF counts from 1 as mbpoll's -r does (-r 1 is address 0), unless -0.\n"
         "The unit identifier is fixed by the protocol: 247 (0xF7) in every command frame.\n"
         "Framing: plain MODBUS/TCP (\"protocol\" 5) unless --framing crc.\n"
         "Example: dravik read-holding --tcp 127.0.0.1 -p 1502 --start 0x10 -c 2 -t f32 -l 1000\n";
}

}  // namespace dravik::cli
