// Every rough edge of the command line as a row: what a user types, the
// exit status and the one line that explains it. Refusals run against a
// simulator that must see no request at all; the boundaries just inside
// the module's limits must get through and bring the right values.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

struct Row {
  std::vector<std::string> args;  // after the command name and the channel
  int exit_code;
  const char* message;  // a part of the one line that explains it
};

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += (out.empty() ? "" : " ") + a;
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The functions a refused call must not have sent.
constexpr int kFunctions[] = {0x03, 0x04, 0x14, 0x15, 0x64, 0x41, 0x42, 0x43};

class CliRefusals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.started()) << sim_.Log(); }

  [[nodiscard]] std::string Tcp() const { return "127.0.0.1:" + std::to_string(sim_.port()); }

  void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::vector<std::string> args = row.args;
      // The command first, then the channel, then the row's own options.
      args.insert(args.begin() + 1, {"--tcp", Tcp()});
      const CliRun run = RunDravik(args);
      SCOPED_TRACE(Joined(args));
      EXPECT_EQ(run.exit_code, row.exit_code) << run.output;
      EXPECT_TRUE(Has(run.output, row.message)) << "wanted: " << row.message << "\n" << run.output;
      // One line (beside a JSON error object): the program's name, the
      // option, the value, the range.
      const std::ptrdiff_t lines = std::count(run.output.begin(), run.output.end(), '\n');
      const std::ptrdiff_t json = Has(run.output, "\n{\"error\"") ? 1 : 0;
      EXPECT_EQ(lines - json, 1) << run.output;
    }
    for (const int function : kFunctions) {
      EXPECT_EQ(RequestsSeen(sim_, function), 0) << "function " << function << " was sent";
    }
  }

  SimProcess sim_{{"--control"}};
};

TEST_F(CliRefusals, RegisterRangesByTheModulesLimits) {
  Check({
      {{"read-holding", "--quantity", "126"}, 2, "--quantity 126: must be 1 to 125"},
      {{"read-holding", "--quantity", "0"}, 2, "--quantity 0: must be 1 to 125"},
      {{"read-input", "-c", "63", "-t", "f32"},
       2,
       "-c 63 (126 registers): the register count must be 1 to 125"},
      {{"read-holding", "--start", "65535", "--quantity", "2"},
       2,
       "--start 65535 with --quantity 2: the last register would be address 65536; start + count "
       "must "
       "be at most 65535"},
      {{"read-holding", "--start", "65500", "--quantity", "36"},
       2,
       "--start 65500 with --quantity 36"},
      {{"read-holding", "-r", "65536", "-c", "1"}, 2, "-r 65536 with -c 1"},
      {{"read-holding", "-r", "0"}, 2, "-r 0: must be 1 to 65536 (references count from 1"},
      {{"read-holding", "-0", "-r", "65536"}, 2, "-r 65536: must be 0 to 65535"},
      {{"read-holding", "--start", "70000"}, 2, "--start 70000: must be 0 to 65535"},
      {{"read-holding", "--start", "1", "-r", "2"}, 2, "give the first register once"},
      {{"read-holding", "-0"}, 2, "-0 says how -r counts"},
      {{"read-holding", "--quantity", "12abc"},
       2,
       "--quantity \"12abc\": not a whole number (want 1 to 125)"},
      {{"read-holding", "--quantity", ""}, 2, "--quantity: empty value"},
      {{"read-holding", "--quantity="}, 2, "--quantity: empty value"},
      {{"read-holding", "--quantity", "2", "-c", "3"}, 2, "--quantity 2 and -c 3: given twice"},
      {{"read-holding", "-c", "channel.json"}, 2, "a channel file is --channel FILE"},
      {{"fn100", "-c", "3", "1", "2"}, 2, "-c 3: the data make 2 values"},
      {{"fn100", "--start", "65535", "1"}, 2, "--start 65535 with 1 registers of data"},
  });
}

TEST_F(CliRefusals, FileRecordsByTheModulesLimits) {
  std::vector<std::string> write_246 = {"write-file", "--file", "1", "--hex",
                                        std::string(246 * 3 - 1, ' ')};
  for (std::size_t i = 0; i < 246; ++i) {
    write_246.back().replace(i * 3, 2, "AB");
  }
  Check({
      {{"read-file", "--file", "0"}, 2, "--file 0: must be 1 to 65535"},
      {{"read-file"}, 2, "--file is required"},
      {{"read-file", "--file", "1", "--record", "10000"}, 2, "--record 10000: must be 0 to 9999"},
      {{"read-file", "--file", "1", "--records", "37", "-L", "0"},
       2,
       "--records 37: must be 1 to 36"},
      {{"read-file", "--file", "1", "-L", "125"},
       2,
       "--records 1 of -L 125: the answer would carry 252 bytes"},
      {{"write-file", "--file", "1", "--records", "2", "1", "2", "3"},
       2,
       "must split into --records 2 records of whole registers"},
      {{"write-file", "--file", "1", "--hex", "01 02 03"},
       2,
       "must split into --records 1 records of whole registers"},
      {write_246, 2, "the request would carry 253 bytes; records x (7 + record bytes)"},
      {{"write-file", "--file", "1", "--records", "0", "1"}, 2, "--records 0: must be 1 to 65535"},
  });
}

TEST_F(CliRefusals, TheUnitIsTheProtocolsOwn) {
  const char* why = "this protocol always addresses unit 247 (0xF7)";
  Check({
      {{"read-holding", "-a", "1"}, 2, why},
      {{"read-holding", "-a", "-1"}, 2, why},
      {{"read-holding", "-a", "abc"}, 2, why},
      {{"read-holding", "--unit", "256"}, 2, why},
      {{"transit-request", "--bandwidth", "9600", "-a", "247", "--text", "x"},
       2,
       "the transit exchanges always carry unit 0"},
  });
}

TEST_F(CliRefusals, TransitSettingsAndSizes) {
  Check({
      {{"transit-write", "--bandwidth", "7", "--hex", "01"},
       2,
       "--bandwidth 7: must be one of 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 28800, "
       "38400, 56000, 115200 bit/s"},
      {{"transit-write", "--bandwidth", "9601", "--hex", "01"}, 2, "--bandwidth 9601: must be"},
      {{"transit-write", "--hex", "01"}, 2, "--bandwidth is required"},
      {{"transit-write", "--bandwidth", "9600", "--data-bits", "9", "--hex", "01"},
       2,
       "--data-bits 9: must be 5 to 8"},
      {{"transit-write", "--bandwidth", "9600", "--stop-bits", "3", "--hex", "01"},
       2,
       "--stop-bits 3: must be 1 or 2"},
      {{"transit-write", "--bandwidth", "9600", "--parity", "5", "--hex", "01"},
       2,
       "--parity 5: want none, odd, even, mark or space (N, O, E, M, S), or the module's number "
       "0 to 4"},
      {{"transit-request", "--bandwidth", "9600", "--parity", "evn", "--text", "x"},
       2,
       "--parity evn: want none, odd, even, mark or space"},
      {{"transit-write", "--bandwidth", "96k", "--hex", "01"},
       2,
       "--bandwidth 96k: not a whole number; must be one of 300, 600, 1200"},
      {{"transit-write", "--bandwidth", "9600", "--data-bits", "8b", "--hex", "01"},
       2,
       "--data-bits 8b: not a whole number; must be 5 to 8"},
      {{"transit-request", "--bandwidth", "9600"},
       2,
       "give the bytes to send: --text TEXT or --hex BYTES"},
      {{"transit-write", "--bandwidth", "9600", "--attempts", "abc", "--hex", "01"},
       2,
       "--attempts \"abc\": not a whole number"},
      {{"transit-write", "--bandwidth", "9600", "--text", std::string(300, 'x')},
       2,
       "--text: 300 bytes; one transit write carries at most 246 (plain framing, with line "
       "set-up"},
      {{"transit-write", "--framing", "crc", "--bandwidth", "9600", "--text",
        std::string(244, 'x')},
       2,
       "--text: 244 bytes; one transit write carries at most 243 (CRC framing, with line set-up"},
      {{"transit-write", "--framing", "crc", "--bandwidth", "9600", "--no-setup", "--text",
        std::string(246, 'x')},
       2,
       "--text: 246 bytes; one transit write carries at most 245 (CRC framing"},
      {{"transit-receive", "-W", "0"}, 2, "-W 0: must be 1 to 65536"},
      {{"transit-request", "--bandwidth", "9600", "--rec-begin-timeout", "0", "--text", "x"},
       2,
       "--rec-begin-timeout 0: must be 1 to 86400000 ms"},
  });
}

// The letters mbpoll has (and some that other pollers use): the same
// meaning here, or a refusal that says where the setting lives.
TEST_F(CliRefusals, LettersOfMbpollAndModpoll) {
  Check({
      {{"read-holding", "-m", "rtu"}, 2, "-m rtu: the device does not speak MODBUS RTU"},
      {{"read-holding", "-m", "udp"}, 2, "-m udp: want tcp or rtu"},
      {{"read-holding", "-b", "9600"}, 2, "the line behind the device is --bandwidth"},
      {{"read-holding", "-s", "16"}, 2, "the first register is --start ADDR"},
      {{"read-holding", "-d", "8"}, 2, "-d 8: sets the serial line to the device"},
      {{"read-holding", "-P", "even"}, 2, "-P even: sets the serial line to the device"},
      {{"read-holding", "-p", "1"}, 2, "-p is the TCP port, as in mbpoll"},
      {{"read-holding", "-p", "1502"}, 2, "two different ports"},
      {{"read-holding", "--framing", "7"}, 2, "--framing 7: want plain, crc"},
      {{"read-holding", "-o", "0"}, 2, "-o 0: must be 0.001 to 3600 seconds"},
      {{"read-holding", "-o", "1", "--timeout", "500"}, 2, "give the receive timeout once"},
      {{"read-holding", "-u"}, 2, "-u is mbpoll's report slave id"},
      {{"read-holding", "-w"}, 2, "-w is mbpoll's licence text"},
      // The old register count must not leave its number behind as a value.
      {{"read-holding", "-q", "3"}, 2, "-q 3: -q is mbpoll's quiet flag and takes no value"},
      {{"fn100", "-q", "2", "1", "2"}, 2, "the register count is --quantity 2"},
      {{"read-holding", "-w", "little"}, 2, "the word order of 32-bit values is --word-order"},
      {{"read-holding", "-c", "2x"}, 2, "-c \"2x\": not a whole number (want 1 to 125)"},
      {{"read-holding", "-c", "126"}, 2, "-c 126: must be 1 to 125"},
      {{"read-holding", "-c", "0"}, 2, "-c 0: must be 1 to 125"},
      {{"read-holding", "-c", "63", "-t", "f32"}, 2, "-c 63 (126 registers)"},
      {{"read-holding", "-R"}, 2, "-R is mbpoll's RS-485 mode"},
      {{"read-holding", "-F"}, 2, "-F is mbpoll's RS-485 mode"},
      {{"read-holding", "-4", "10"}, 2, "-4: no such option; dravik does not drive RTS"},
      {{"read-holding", "-i"}, 2, "-i: no such option; 32-bit values high word first are -B"},
      {{"read-file", "-f", "3"}, 2, "the file number is --file"},
      {{"fn100", "-e", "1", "2"}, 2, "the extra word of fn100 is --extra"},
      {{"read-file", "--file", "1", "-r", "7"}, 2, "the first record number is --record"},
      {{"read-holding", "--data-bits", "8"}, 2, "apply to the transit commands"},
      {{"read-holding", "-t", "3"}, 2, "-t 3 names the input register table: use read-input"},
      {{"read-input", "-t", "4:int"}, 2, "names the holding register table: use read-holding"},
      {{"read-holding", "-t", "0"}, 2, "coils are not part of this protocol"},
      {{"read-holding", "-t", "4:double"}, 2, "unknown form \"4:double\""},
      {{"read-holding", "-t", "4:int", "-B", "--word-order", "little"}, 2, "two word orders"},
      {{"read-holding", "-1", "-n", "3"}, 2, "poll once or that many times"},
      {{"read-holding", "--json", "--csv"}, 2, "give one output format"},
  });
}

// A channel file's values are checked as the flags are: exit 3, naming the
// file and the member.
TEST_F(CliRefusals, ChannelFileSettingsAreSetupErrors) {
  const struct {
    const char* members;
    const char* command;
    const char* message;
  } files[] = {
      {R"("params": {"protocol": "2"})", "read-holding",
       "params.protocol \"2\": must be 1, 3, 4 (CRC-16) or 5 (plain)"},
      {R"("params": {"attempts": "x"})", "read-holding", "params.attempts \"x\": not a whole"},
      {R"("port_settings": {"bandwidth": "09600"})", "transit-receive",
       "port_settings.bandwidth \"09600\""},
      {R"("port_settings": {"bandwidth": "9600", "dataBits": "9"})", "transit-receive",
       "port_settings.dataBits \"9\": must be 5 to 8"},
  };
  for (const auto& f : files) {
    gchar* path = nullptr;
    const int fd = g_file_open_tmp("channel-XXXXXX.json", &path, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string text = R"({"transport": {"type": "tcp", "host": "127.0.0.1", "port": ")" +
                             std::to_string(sim_.port()) + "\"}, " + f.members + "}";
    ASSERT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
    const CliRun run = RunDravik({f.command, "--channel", path});
    EXPECT_EQ(run.exit_code, 3) << f.members << "\n" << run.output;
    EXPECT_TRUE(Has(run.output, std::string("channel file ") + path + ": " + f.message))
        << run.output;
    g_remove(path);
    g_free(path);
  }
  for (const int function : kFunctions) {
    EXPECT_EQ(RequestsSeen(sim_, function), 0) << "function " << function << " was sent";
  }
  // A hex bit rate is the module's own reading of the setting: accepted.
  gchar* path = nullptr;
  const int fd = g_file_open_tmp("channel-XXXXXX.json", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string text = R"({"transport": {"type": "tcp", "host": "127.0.0.1", "port": ")" +
                           std::to_string(sim_.port()) +
                           R"("}, "port_settings": {"bandwidth": "0x2580"}})";
  ASSERT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
  const CliRun run = RunDravik({"transit-request", "--channel", path, "--hex", "55", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(StringMember(JsonLines(run.output, kMixedOutput).at(0), "data"), "55");
  g_remove(path);
  g_free(path);
}

// Just inside every limit: the call goes out and the values are right.
TEST_F(CliRefusals, TheBoundariesGetThrough) {
  const std::string tcp = Tcp();
  const struct {
    std::vector<std::string> args;
    std::int64_t first;  // the first value read back, or -1 to look at the status only
  } rows[] = {
      {{"read-holding", "--quantity", "125"}, 0},
      {{"read-holding", "-c", "125"}, 0},
      // mbpoll's -q (quiet): dravik has no banner to leave out.
      {{"read-holding", "-q", "-r", "1", "-c", "3"}, 0},
      {{"read-holding", "--start", "65534", "--quantity", "1"}, 65534},
      {{"read-holding", "-r", "65535", "-c", "1"}, 65534},
      {{"read-holding", "-0", "-r", "65534", "-c", "1"}, 65534},
      {{"read-holding", "-a", "247", "--start", "5"}, 5},
      {{"read-holding", "-a", "0xF7", "-m", "tcp", "--start", "6"}, 6},
      {{"read-input", "-c", "62", "-t", "f32,u16"}, -1},
      {{"read-file", "--file", "1", "--record", "9999", "-L", "124"}, -1},
      {{"read-file", "--file", "1", "--records", "36", "-L", "0"}, -1},
      {{"fn100", "--start", "65534", "1"}, -1},
      {{"transit-write", "--bandwidth", "115200", "--text", std::string(246, 'x')}, -1},
      {{"transit-write", "--framing", "crc", "--bandwidth", "300", "--text", std::string(243, 'y')},
       -1},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.begin() + 1, {"--tcp", tcp, "--json"});
    SCOPED_TRACE(Joined(args));
    const CliRun run = RunDravik(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const JsonLines lines(run.output, kMixedOutput);
    ASSERT_GE(lines.size(), 1U) << run.output;
    EXPECT_EQ(IntMember(lines.at(0), "status"), 0) << run.output;
    if (row.first >= 0) {
      ASSERT_FALSE(Values(lines.at(0), "registers").empty()) << run.output;
      EXPECT_EQ(Values(lines.at(0), "registers").front(), row.first) << run.output;
    }
  }
  // A write of 122 registers makes one record of 244 bytes: 251 in the request.
  std::vector<std::string> write = {"write-file", "--tcp", tcp, "--file", "2", "--record", "3"};
  for (int i = 0; i < 122; ++i) {
    write.push_back(std::to_string(i));
  }
  EXPECT_EQ(RunDravik(write).exit_code, 0);
  EXPECT_EQ(RequestsSeen(sim_, 0x15), 1);
}

// The serial line to the device: a setting given twice in two forms is
// refused, as the receive timeout is. Nothing is opened for a refusal.
TEST(CliSerialLine, ASettingGivenTwiceIsRefused) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } rows[] = {
      {{"--line", "8E1", "-P", "odd"},
       2,
       "--line 8E1 and -P odd: --line already sets the data bits, parity and stop bits"},
      {{"--line", "8E1", "-P", "even"}, 2, "--line 8E1 and -P even: --line already sets"},
      {{"--line", "8N1", "-d", "7"}, 2, "--line 8N1 and -d 7: --line already sets"},
      {{"--line", "8N1", "--serial-stop-bits", "2"},
       2,
       "--line 8N1 and --serial-stop-bits 2: --line already sets"},
      {{"--line", "7E1", "-b", "19200"}, 3, "settings: serial /nonexistent/ttyUSB9 19200 7E1;"},
      {{"-d", "7", "-P", "O", "-s", "2"}, 3, "settings: serial /nonexistent/ttyUSB9 9600 7O2;"},
      {{"--line", "8M1"}, 2, "--line 8M1: bad serial line"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"read-holding", "--serial", "/nonexistent/ttyUSB9", "-v"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(Joined(args));
    const CliRun run = RunDravik(args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.output;
    EXPECT_TRUE(Has(run.output, row.message)) << "wanted: " << row.message << "\n" << run.output;
  }
}

// One reading of parity words for both serial lines: the line to the
// device (-P) takes none, even and odd; the line behind it (--parity)
// takes the same words and letters, mark and space, and the module's
// numbers.
TEST_F(CliRefusals, ParityWordsAreTheSameOnBothLines) {
  const struct {
    const char* text;
    const char* device;  // the line's letter, or "" when -P refuses it
    int transit;         // the "parity" number the module gets, or -1 when refused
  } rows[] = {
      {"none", "N", 0}, {"even", "E", 2}, {"odd", "O", 1}, {"EVEN", "E", 2}, {"n", "N", 0},
      {"E", "E", 2},    {"o", "O", 1},    {"mark", "", 3}, {"S", "", 4},     {"2", "", 2},
      {"0", "", 0},     {"5", "", -1},    {"evn", "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("parity \"") + row.text + "\"");
    const CliRun device =
        RunDravik({"read-holding", "--serial", "/nonexistent/ttyUSB9", "-P", row.text, "-v"});
    if (*row.device != '\0') {
      EXPECT_EQ(device.exit_code, 3) << device.output;
      EXPECT_TRUE(Has(device.output, std::string(" 9600 8") + row.device + "1;")) << device.output;
    } else {
      EXPECT_EQ(device.exit_code, 2) << device.output;
      EXPECT_TRUE(Has(device.output, std::string("-P ") + row.text + ": ")) << device.output;
      EXPECT_TRUE(Has(device.output, "none, even or odd (N, E, O)")) << device.output;
    }
    const CliRun transit = RunDravik({"transit-request", "--tcp", Tcp(), "--bandwidth", "9600",
                                      "--parity", row.text, "--text", "x", "-v"});
    if (row.transit >= 0) {
      EXPECT_EQ(transit.exit_code, 0) << transit.output;
      EXPECT_TRUE(Has(transit.output, "parity " + std::to_string(row.transit) + " (--parity)"))
          << transit.output;
    } else {
      EXPECT_EQ(transit.exit_code, 2) << transit.output;
      EXPECT_TRUE(Has(transit.output, "want none, odd, even, mark or space")) << transit.output;
    }
  }
}

// --tcp HOST alone is port 502, as in every MODBUS tool; -v says so and
// names the settings the module gets and where each came from.
TEST_F(CliRefusals, DefaultsAreShownWithVerbose) {
  const CliRun run = RunDravik(
      {"read-holding", "--tcp", "127.0.0.1", "--connect-timeout", "200", "--timeout", "200", "-v"});
  EXPECT_TRUE(Has(run.output, "settings: tcp 127.0.0.1:502;")) << run.output;
  EXPECT_TRUE(Has(run.output, "protocol 5 (plain MODBUS/TCP framing, default)")) << run.output;
  EXPECT_TRUE(Has(run.output, "attempts 3 (module default)")) << run.output;
  const CliRun transit =
      RunDravik({"transit-request", "--tcp", Tcp(), "--bandwidth", "9600", "--text", "hi", "-v"});
  EXPECT_EQ(transit.exit_code, 0) << transit.output;
  EXPECT_TRUE(Has(transit.output, "attempts 0 (module default: one try while the device is busy)"))
      << transit.output;
  EXPECT_TRUE(Has(transit.output, "bandwidth 9600 (--bandwidth)")) << transit.output;
  EXPECT_TRUE(Has(transit.output, "dataBits (module default 8)")) << transit.output;
}

}  // namespace
}  // namespace dravik::testing
