// The dravik binary run as a user runs it: against a scripted loopback peer
// through the stand-in module (whose x03 speaks plain MODBUS/TCP), and
// against the real module for its identity. Checks the output, the JSON
// shape and the exit codes.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/hostlib/loopback_peer.h"
#include "tests/hostlib/scripted_answers.h"
#include "tests/support/fake_host.h"
#include "tests/support/json_lines.h"

namespace {

using dravik::testing::Bytes;
using dravik::testing::ByteVector;
using dravik::testing::JsonLines;
using dravik::testing::LoopbackServer;
using dravik::testing::PeerConnection;

const ByteVector kPi = Bytes("00 01 00 00 00 07 F7 03 04 40 49 0F DB");
const ByteVector kBusy = Bytes("00 01 00 00 00 03 F7 83 06");
const ByteVector kSilence = {};

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Result Dravik(const std::vector<std::string>& args) {
  std::vector<std::string> all = {DRAVIK_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& a : all) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Result r;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return r;
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = out;
  r.err = err;
  g_free(out);
  g_free(err);
  return r;
}

// Answers each 12-byte request with the next scripted answer; an empty one
// leaves the request unanswered.
void Script(LoopbackServer& server, std::vector<ByteVector> answers) {
  server.Serve([answers = std::move(answers)](PeerConnection& c) {
    for (const ByteVector& answer : answers) {
      if (c.Read(12).size() != 12) {
        return;
      }
      c.Write(answer);
    }
    c.WaitForClose();
  });
}

std::vector<std::string> Stub(LoopbackServer& server, std::vector<std::string> more) {
  std::vector<std::string> args = {"read-holding",
                                   "--module",
                                   DRAVIK_STUB_MODULE_PATH,
                                   "--tcp",
                                   "127.0.0.1:" + std::to_string(server.port()),
                                   "--framing",
                                   "5",
                                   "--timeout",
                                   "200"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Cli, AReadPrintsTheValuesTheTraceAndExitsZero) {
  LoopbackServer server;
  Script(server, {kPi});
  const Result r =
      Dravik(Stub(server, {"--start", "0x10", "--quantity", "2", "-t", "u16", "--trace"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "-> +")) << r.out;
  EXPECT_TRUE(Has(r.out, "00 01 00 00 00 06 F7 03 00 10 00 02\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "tid 1, pid 0, len 7, unit 0xF7; fn 0x03 read holding registers; no CRC"));
  EXPECT_TRUE(Has(r.out, "poll 1  ")) << r.out;
  EXPECT_TRUE(Has(r.out, "  ok (0)  ")) << r.out;
  EXPECT_TRUE(Has(r.out, "  [16] 16457\n  [17] 4059\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "frames transmitted")) << "a single poll has no summary";
}

TEST(Cli, JsonGivesOneObjectPerPollWithValuesAndFrames) {
  LoopbackServer server;
  Script(server, {kPi});
  const Result r =
      Dravik(Stub(server, {"--start", "16", "--quantity", "2", "-t", "f32", "--json", "--trace"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  JsonLines lines(r.out);
  ASSERT_EQ(lines.size(), 1U) << r.out;
  JsonObject* poll = lines.at(0);
  EXPECT_STREQ(json_object_get_string_member(poll, "command"), "read-holding");
  EXPECT_EQ(json_object_get_int_member(poll, "poll"), 1);
  EXPECT_EQ(json_object_get_int_member(poll, "status"), 0);
  EXPECT_STREQ(json_object_get_string_member(poll, "status_name"), "ok");
  EXPECT_TRUE(json_object_has_member(poll, "time"));
  EXPECT_GE(json_object_get_int_member(poll, "elapsed_us"), 0);
  JsonArray* registers = json_object_get_array_member(poll, "registers");
  ASSERT_EQ(json_array_get_length(registers), 1U);
  JsonObject* value = json_array_get_object_element(registers, 0);
  EXPECT_EQ(json_object_get_int_member(value, "address"), 16);
  EXPECT_STREQ(json_object_get_string_member(value, "type"), "f32");
  EXPECT_STREQ(json_object_get_string_member(value, "raw"), "40490FDB");
  EXPECT_STREQ(json_object_get_string_member(value, "text"), "3.1415927");
  EXPECT_FLOAT_EQ(static_cast<float>(json_object_get_double_member(value, "value")), 3.1415927F);
  JsonArray* frames = json_object_get_array_member(poll, "frames");
  ASSERT_EQ(json_array_get_length(frames), 2U);
  JsonObject* sent = json_array_get_object_element(frames, 0);
  JsonObject* received = json_array_get_object_element(frames, 1);
  EXPECT_STREQ(json_object_get_string_member(sent, "direction"), "sent");
  EXPECT_STREQ(json_object_get_string_member(sent, "hex"), "00 01 00 00 00 06 F7 03 00 10 00 02");
  EXPECT_STREQ(json_object_get_string_member(received, "direction"), "received");
  EXPECT_STREQ(json_object_get_string_member(received, "hex"), dravik::testing::Hex(kPi).c_str());
  EXPECT_GE(json_object_get_int_member(received, "time_us"),
            json_object_get_int_member(sent, "time_us"));
  EXPECT_FALSE(json_object_has_member(poll, "log"));
}

TEST(Cli, PollingEndsWithASummaryAndTheLastFailureDecidesTheExitCode) {
  LoopbackServer server;
  Script(server, {kPi, kBusy, kSilence});
  const Result text = Dravik(Stub(server, {"--quantity", "2", "-n", "3"}));
  EXPECT_EQ(text.exit_code, 4) << text.out;
  EXPECT_TRUE(Has(text.out, "device busy (17)")) << text.out;
  EXPECT_TRUE(Has(text.out, "receive timeout (104)")) << text.out;
  EXPECT_TRUE(Has(text.out,
                  "(tcp 127.0.0.1:" + std::to_string(server.port()) + ": no answer within 200 ms)"))
      << text.out;
  EXPECT_TRUE(Has(text.out, "--- tcp 127.0.0.1:" + std::to_string(server.port()) + " ---\n"));
  EXPECT_TRUE(Has(text.out, "3 frames transmitted, 2 received, 2 errors, 33.3% frame loss\n"))
      << text.out;

  LoopbackServer second;
  Script(second, {kPi, kBusy});
  const Result json = Dravik(Stub(second, {"--quantity", "2", "-n", "2", "-l", "10", "--json"}));
  EXPECT_EQ(json.exit_code, 1) << json.out;
  JsonLines lines(json.out);
  ASSERT_EQ(lines.size(), 3U) << json.out;
  EXPECT_EQ(json_object_get_int_member(lines.at(1), "status"), 17);
  EXPECT_STREQ(json_object_get_string_member(lines.at(1), "status_name"), "device busy");
  EXPECT_FALSE(json_object_has_member(lines.at(1), "registers"));
  JsonObject* summary = json_object_get_object_member(lines.at(2), "summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(json_object_get_int_member(summary, "transmitted"), 2);
  EXPECT_EQ(json_object_get_int_member(summary, "received"), 2);
  EXPECT_EQ(json_object_get_int_member(summary, "errors"), 1);
  EXPECT_DOUBLE_EQ(json_object_get_double_member(summary, "loss_percent"), 0.0);
}

TEST(Cli, VerboseShowsTheModulesLogLines) {
  for (const char* level : {"", "-v", "-vv"}) {
    LoopbackServer server;
    Script(server, {kBusy});
    std::vector<std::string> more = {"--quantity", "2"};
    if (*level != '\0') {
      more.emplace_back(level);
    }
    const Result r = Dravik(Stub(server, more));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Has(r.err, "log WARNING stub: exception 6\n"), *level != '\0') << level << r.err;
    EXPECT_EQ(Has(r.err, "log DEBUG stub: flushing\n"), std::string(level) == "-vv") << r.err;
  }
  LoopbackServer server;
  Script(server, {kBusy});
  const Result r = Dravik(Stub(server, {"--quantity", "2", "-v", "--json"}));
  JsonLines lines(r.out);
  ASSERT_EQ(lines.size(), 1U) << r.out;
  JsonArray* log = json_object_get_array_member(lines.at(0), "log");
  ASSERT_NE(log, nullptr) << r.out;
  ASSERT_EQ(json_array_get_length(log), 1U);
  JsonObject* line = json_array_get_object_element(log, 0);
  EXPECT_STREQ(json_object_get_string_member(line, "level"), "WARNING");
  EXPECT_STREQ(json_object_get_string_member(line, "message"), "stub: exception 6");
}

TEST(Cli, ALineThatCannotConnectIsATransportFailure) {
  const dravik::testing::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const Result r = Dravik({"read-holding", "--module", DRAVIK_STUB_MODULE_PATH, "--tcp",
                           "127.0.0.1:" + port, "--framing", "5"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(Has(r.out, "connect failed (101)")) << r.out;
  EXPECT_TRUE(Has(r.out, "Connection refused")) << r.out;
}

TEST(Cli, AChannelFileDescribesTheDevice) {
  LoopbackServer server;
  Script(server, {kPi});
  gchar* path = nullptr;
  const int fd = g_file_open_tmp("channel-XXXXXX.json", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string text = R"({"transport": {"type": "tcp", "host": "127.0.0.1", "port": ")" +
                           std::to_string(server.port()) + R"("}, "params": {"protocol": "5"}})";
  ASSERT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
  const Result r = Dravik({"read-holding", "--module", DRAVIK_STUB_MODULE_PATH, "--channel", path,
                           "--quantity", "2", "-t", "hex"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "  [0] 0x4049\n  [1] 0x0FDB\n")) << r.out;

  ASSERT_TRUE(g_file_set_contents(path, R"({"params": {"protocol": 5}})", -1, nullptr));
  const Result bad =
      Dravik({"read-holding", "--module", DRAVIK_STUB_MODULE_PATH, "--channel", path});
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_TRUE(Has(
      bad.err, std::string("channel file ") + path + ": \"params.protocol\" must be a JSON string"))
      << bad.err;
  g_remove(path);
  g_free(path);
}

TEST(Cli, SetupErrorsExitThree) {
  const Result missing = Dravik({"identity", "--module", "/nonexistent/L-Dravik.so"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_TRUE(Has(missing.err, "dravik identity: cannot load module /nonexistent/L-Dravik.so: "))
      << missing.err;

  const Result no_entry = Dravik({"read-file", "--module", DRAVIK_STUB_MODULE_PATH, "--tcp",
                                  "127.0.0.1:1", "--framing", "5", "--file", "1", "--json"});
  EXPECT_EQ(no_entry.exit_code, 3);
  const std::string message =
      std::string("module ") + DRAVIK_STUB_MODULE_PATH + " has no entry point x14";
  EXPECT_TRUE(Has(no_entry.err, "dravik read-file: " + message)) << no_entry.err;
  JsonLines lines(no_entry.out);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(json_object_get_string_member(lines.at(0), "error"), message);
  EXPECT_EQ(json_object_get_int_member(lines.at(0), "exit_code"), 3);
}

TEST(Cli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"read-holding", "--bogus"},
      {"read-holding", "--tcp", "127.0.0.1:1", "-t", "u64"},
      {"read-holding", "--tcp", "127.0.0.1:1", "--start", "70000"},
      {"read-holding", "--tcp", "127.0.0.1:1", "--quantity", "3", "-t", "f32"},
      {"read-holding", "--tcp", "localhost:"},
      {"read-holding", "--framing", "5"},
      {"read-holding", "--tcp", "127.0.0.1:1", "--serial", "/dev/null"},
      {"read-holding", "--tcp", "127.0.0.1:1", "stray"},
      {"write-file", "--tcp", "127.0.0.1:1", "--file", "1", "--records", "4", "1", "2", "3"},
      {"write-file", "--tcp", "127.0.0.1:1", "1"},
      {"fn100", "--tcp", "127.0.0.1:1", "--hex", "01 02 03"},
      {"transit-write", "--tcp", "127.0.0.1:1", "--hex", "01", "--text", "a"},
      {"transit-receive", "--tcp", "127.0.0.1:1", "-W", "0"},
  };
  for (const auto& args : cases) {
    const Result r = Dravik(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args.back()) << "\n" << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// The examples under one screen: its "Examples:" block.
std::string ExamplesOf(const std::string& help) {
  const std::size_t at = help.find("Examples:\n");
  if (at == std::string::npos) {
    return "";
  }
  return help.substr(at, help.find("\n\n", at) - at);
}

TEST(Cli, EverySubcommandHasHelpWithItsOwnExamples) {
  std::vector<std::string> seen;
  for (const char* name :
       {"read-holding", "read-input", "read-file", "write-file", "fn100", "transit-write",
        "transit-receive", "transit-request", "transit-modbus", "identity"}) {
    SCOPED_TRACE(name);
    const Result r = Dravik({name, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(Has(r.out, "Usage:\n  dravik ")) << r.out;
    EXPECT_TRUE(Has(r.out, "Exit status: 0 every poll succeeded")) << r.out;
    // Each group under its own heading, none under GLib's catch-all.
    EXPECT_TRUE(Has(r.out, "\nCommand:\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Application Options:")) << r.out;
    // Its own examples: every one runs this command, and no screen repeats
    // another's.
    const std::string examples = ExamplesOf(r.out);
    ASSERT_FALSE(examples.empty()) << r.out;
    std::size_t at = 0;
    int commands = 0;
    while ((at = examples.find("  dravik ", at)) != std::string::npos) {
      EXPECT_EQ(examples.compare(at, 9 + std::strlen(name), std::string("  dravik ") + name), 0)
          << examples;
      ++commands;
      ++at;
    }
    EXPECT_GE(commands, 1) << examples;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), examples), seen.end()) << examples;
    seen.push_back(examples);
    // "dravik help NAME" is the same screen.
    const Result help = Dravik({"help", name});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, r.out);
  }
  // The aliases reach the same screens.
  EXPECT_EQ(Dravik({"x03", "--help"}).exit_code, 0);
  const Result top = Dravik({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_TRUE(Has(top.out, "transit-request"));
  EXPECT_EQ(Dravik({"help"}).out, top.out);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"read-holding", "--version"}}) {
    const Result v = Dravik(args);
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, std::string("dravik ") + DRAVIK_VERSION + "\n");
  }
}

// What --help says of the transit line is what the command does: the bit
// rate is needed for every transit write, with the line set-up or without.
TEST(Cli, TheBandwidthHelpIsTrue) {
  const Result help = Dravik({"transit-write", "--help"});
  EXPECT_TRUE(Has(help.out, "required for every transit write, with line set-up or without"))
      << help.out;
  const Result refused =
      Dravik({"transit-write", "--tcp", "127.0.0.1:1", "--no-setup", "--hex", "01"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(Has(refused.err, "--bandwidth is required for a transit write")) << refused.err;
}

// --help maps each host code to an exit status; a serial device that is
// missing shows connect failed (101) and exits as --help says it does.
TEST(Cli, AMissingSerialDeviceExitsAsTheHelpSays) {
  const Result help = Dravik({"read-holding", "--help"});
  EXPECT_TRUE(Has(help.out,
                  "3 setup error (channel file, module, missing entry point, or a serial\n"
                  "device that is missing or no tty, reported as connect failed (101))"))
      << help.out;
  const Result run = Dravik({"read-holding", "--serial", "/nonexistent/ttyUSB9"});
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "connect failed (101)")) << run.out;
}

std::vector<std::string> Real(const char* command, LoopbackServer& server, const char* protocol,
                              std::vector<std::string> more) {
  std::vector<std::string> args = {command,
                                   "--module",
                                   DRAVIK_MODULE_PATH,
                                   "--tcp",
                                   "127.0.0.1:" + std::to_string(server.port()),
                                   "--framing",
                                   protocol,
                                   "--timeout",
                                   "300"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Cli, TheRealModuleReadsWithTheCrcFramingAndTheTraceChecksIt) {
  LoopbackServer server;
  server.ServeFrames([](const ByteVector& r) { return dravik::testing::Registers(r, true); });
  const Result r =
      Dravik(Real("read-holding", server, "1", {"--start", "16", "--quantity", "2", "--trace"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "00 00 00 00 00 08 F7 03 00 10 00 02 ")) << r.out;
  EXPECT_TRUE(Has(r.out, "fn 0x03 read holding registers; CRC 0x")) << r.out;
  EXPECT_FALSE(Has(r.out, "wrong")) << r.out;
  EXPECT_TRUE(Has(r.out, "  [16] 16\n  [17] 17\n")) << r.out;
}

TEST(Cli, TheRealModuleWritesRecordsSendsFunction100AndTalksThroughTheLine) {
  LoopbackServer server;
  int polls = 0;
  server.ServeFrames(
      [&](const ByteVector& r) {
        switch (r[7]) {
          case 0x15:
            return r;
          case 0x64:
            return dravik::testing::Answer(r, {0xF7}, ByteVector(r.begin() + 7, r.begin() + 12),
                                           false);
          case 0x42:
            return dravik::testing::Answer(r, {0x00}, Bytes("42 00 00"), false);
          case 0x41:
            ++polls;
            return dravik::testing::Answer(r, {0x00}, polls == 1 ? Bytes("41 4F 4B") : Bytes("41"),
                                           false);
          default:
            return ByteVector{};
        }
      },
      3);
  const Result write =
      Dravik(Real("write-file", server, "5", {"--file", "3", "--record", "7", "1", "2"}));
  EXPECT_EQ(write.exit_code, 0) << write.out << write.err;
  EXPECT_TRUE(Has(write.out, "ok (0)")) << write.out;
  EXPECT_TRUE(Has(write.out, "written 1 record(s) of 4 bytes")) << write.out;

  const Result fn100 =
      Dravik(Real("fn100", server, "5", {"--start", "0x10", "-t", "s16", "--", "-5", "7"}));
  EXPECT_EQ(fn100.exit_code, 0) << fn100.out << fn100.err;
  EXPECT_TRUE(Has(fn100.out, "confirmed 2 register(s)")) << fn100.out;

  const Result transit = Dravik(Real("transit-request", server, "5",
                                     {"--bandwidth", "9600", "--text", "ID?\\r\\n", "--json"}));
  EXPECT_EQ(transit.exit_code, 0) << transit.out << transit.err;
  JsonLines lines(transit.out);
  ASSERT_EQ(lines.size(), 1U) << transit.out;
  EXPECT_EQ(json_object_get_int_member(lines.at(0), "status"), 0);
  EXPECT_STREQ(json_object_get_string_member(lines.at(0), "data"), "4F 4B");
  EXPECT_STREQ(json_object_get_string_member(lines.at(0), "text"), "OK");
}

TEST(Cli, IdentityOfTheRealModuleDecoded) {
  const Result text = Dravik({"identity", "--module", DRAVIK_MODULE_PATH});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  for (const char* line :
       {"record size     106 bytes\n", "flags           0x02\n", "library number  114\n",
        "type            2\n", "date            4.12.2012 (4122012)\n", "words           1, 3\n",
        "name            Dravik Logical Protocol\n", "short name      Dravik\n"}) {
    EXPECT_TRUE(Has(text.out, line)) << line << text.out;
  }
  const Result json = Dravik({"identity", "--module", DRAVIK_MODULE_PATH, "--json"});
  JsonLines lines(json.out);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(json_object_get_int_member(lines.at(0), "library_number"), 114);
  EXPECT_STREQ(json_object_get_string_member(lines.at(0), "date"), "4.12.2012");
  EXPECT_STREQ(json_object_get_string_member(lines.at(0), "short_name"), "Dravik");
  EXPECT_EQ(json_array_get_length(json_object_get_array_member(lines.at(0), "words")), 2U);
}

}  // namespace
