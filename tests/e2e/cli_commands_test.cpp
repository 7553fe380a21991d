// Every dravik command against dravik-sim over loopback TCP, as a user runs
// them, in the plain and the CRC framing: exit codes, the --json lines, the
// values against the simulator's contents (holding i = i, input i =
// 0xFFFF - i, file registers ((file & 0xFF) << 8) | (record + i) & 0xFF, an
// echo line) and what the simulator saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

using Values16 = std::vector<std::int64_t>;

class CliCommands : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.started()) << sim_.Log(); }

  // `command` against the simulator in this test's framing, with --json.
  [[nodiscard]] std::vector<std::string> Args(const std::string& command,
                                              const std::vector<std::string>& more) const {
    std::vector<std::string> args = {
        command,     "--tcp",    "127.0.0.1:" + std::to_string(sim_.port()),
        "--framing", GetParam(), "--json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Runs one poll that must succeed; its JSON object goes to `lines`.
  void RunOk(const std::string& command, const std::vector<std::string>& more,
             std::unique_ptr<JsonLines>* lines) {
    const CliRun run = RunDravik(Args(command, more));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    *lines = std::make_unique<JsonLines>(run.output, kMixedOutput);
    ASSERT_EQ((*lines)->size(), 1U) << run.output;
    JsonObject* poll = (*lines)->at(0);
    EXPECT_EQ(StringMember(poll, "command"), command);
    EXPECT_EQ(IntMember(poll, "status"), 0);
    EXPECT_EQ(StringMember(poll, "status_name"), "ok");
  }

  SimProcess sim_{{"--control"}};
};

TEST_P(CliCommands, ReadHoldingAndInputRegisters) {
  std::unique_ptr<JsonLines> lines;
  RunOk("read-holding", {"--start", "16", "--quantity", "3"}, &lines);
  EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{16, 17, 18}));
  RunOk("read-input", {"--start", "0", "--quantity", "3"}, &lines);
  EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{0xFFFF, 0xFFFE, 0xFFFD}));
  // A value set on the device, read as one 32-bit number (high word first).
  ASSERT_EQ(sim_.Command("holding 100=0x1234,0x5678"), "ok");
  RunOk("read-holding", {"--start", "100", "--quantity", "2", "-t", "u32"}, &lines);
  EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{0x12345678}));
  RunOk("read-holding",
        {"--start", "100", "--quantity", "2", "-t", "u32", "--word-order", "little"}, &lines);
  EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{0x56781234}));
}

TEST_P(CliCommands, PollingCountsEveryFrame) {
  const CliRun run =
      RunDravik(Args("read-input", {"--start", "7", "--quantity", "1", "-n", "3", "-l", "5"}));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const JsonLines lines(run.output, kMixedOutput);
  ASSERT_EQ(lines.size(), 4U) << run.output;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(IntMember(lines.at(i), "poll"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(Values(lines.at(i), "registers"), (Values16{0xFFFF - 7}));
  }
  JsonObject* summary = json_object_get_object_member(lines.at(3), "summary");
  EXPECT_EQ(IntMember(summary, "transmitted"), 3);
  EXPECT_EQ(IntMember(summary, "received"), 3);
  EXPECT_EQ(IntMember(summary, "errors"), 0);
  EXPECT_EQ(RequestsSeen(sim_, 4), 3);
}

TEST_P(CliCommands, WriteFileRecordsAndReadThemBack) {
  std::unique_ptr<JsonLines> lines;
  RunOk("write-file", {"--file", "3", "--record", "7", "--records", "2", "1", "2", "0x0A0B", "4"},
        &lines);
  EXPECT_EQ(StringMember(lines->at(0), "result"), "written 2 record(s) of 4 bytes");
  RunOk("read-file", {"--file", "3", "--record", "7", "--records", "3", "-L", "2"}, &lines);
  JsonArray* records = json_object_get_array_member(lines->at(0), "records");
  ASSERT_EQ(json_array_get_length(records), 3U);
  const Values16 wanted[] = {{1, 2}, {0x0A0B, 4}, {0x0309, 0x030A}};  // record 9: never written
  for (guint i = 0; i < 3; ++i) {
    JsonObject* record = json_array_get_object_element(records, i);
    EXPECT_EQ(IntMember(record, "record"), 7 + i);
    EXPECT_EQ(Values(record, "registers"), wanted[i]) << "record " << 7 + i;
  }
  EXPECT_EQ(RequestsSeen(sim_, 0x15), 1);
  EXPECT_EQ(RequestsSeen(sim_, 0x14), 1);
}

TEST_P(CliCommands, Function100ReachesTheDevice) {
  std::unique_ptr<JsonLines> lines;
  RunOk("fn100", {"--start", "0x10", "--extra", "0x0102", "0xAABB", "0xCCDD"}, &lines);
  EXPECT_EQ(StringMember(lines->at(0), "result"), "confirmed 2 register(s)");
  JsonNode* state = SimState(sim_);
  ASSERT_NE(state, nullptr);
  JsonObject* fn100 = json_object_get_object_member(json_node_get_object(state), "function100");
  EXPECT_EQ(IntMember(fn100, "total"), 1);
  JsonArray* entries = json_object_get_array_member(fn100, "entries");
  ASSERT_EQ(json_array_get_length(entries), 1U);
  JsonObject* entry = json_array_get_object_element(entries, 0);
  EXPECT_EQ(IntMember(entry, "start"), 0x10);
  EXPECT_EQ(IntMember(entry, "count"), 2);
  EXPECT_EQ(IntMember(entry, "extra"), 0x0102);
  EXPECT_EQ(StringMember(entry, "data"), "AABBCCDD");
  json_node_unref(state);
}

TEST_P(CliCommands, TransitWriteWithLineSettingsThenReceive) {
  std::unique_ptr<JsonLines> lines;
  RunOk("transit-write",
        {"--bandwidth", "19200", "--data-bits", "7", "--parity", "2", "--stop-bits", "2", "--hex",
         "01 02 03"},
        &lines);
  EXPECT_EQ(StringMember(lines->at(0), "result"), "sent 3 bytes");
  JsonNode* state = SimState(sim_);
  ASSERT_NE(state, nullptr);
  JsonObject* line = json_object_get_object_member(json_node_get_object(state), "line");
  EXPECT_EQ(StringMember(line, "settings"), "19200 7E2");
  EXPECT_EQ(StringMember(line, "written"), "010203");
  json_node_unref(state);
  // The echo line sent the bytes back; a receive on its own collects them.
  RunOk("transit-receive", {"-W", "8"}, &lines);
  EXPECT_EQ(IntMember(lines->at(0), "length"), 3);
  EXPECT_EQ(StringMember(lines->at(0), "data"), "01 02 03");
}

TEST_P(CliCommands, TransitWriteWithoutLineSetUp) {
  std::unique_ptr<JsonLines> lines;
  RunOk("transit-write", {"--bandwidth", "9600", "--no-setup", "--text", "hi", "--trace"}, &lines);
  JsonArray* frames = json_object_get_array_member(lines->at(0), "frames");
  ASSERT_GE(json_array_get_length(frames), 1U);
  const ByteVector sent = Bytes(StringMember(json_array_get_object_element(frames, 0), "hex"));
  const bool crc = std::string(GetParam()) != "5";
  // Header, the device address in the CRC framing, then function 0x43 and
  // the bytes alone.
  ASSERT_EQ(sent.size(), crc ? 13U : 10U);
  EXPECT_EQ(sent[crc ? 8 : 7], 0x43);
  EXPECT_EQ(Hex(ByteVector(sent.begin() + (crc ? 9 : 8), sent.begin() + (crc ? 11 : 10))), "68 69");
  EXPECT_EQ(RequestsSeen(sim_, 0x43), 1);
  EXPECT_EQ(RequestsSeen(sim_, 0x42), 0);
  RunOk("transit-receive", {"-W", "8"}, &lines);
  EXPECT_EQ(StringMember(lines->at(0), "text"), "hi");
}

TEST_P(CliCommands, TransitRequestThroughTheEchoLine) {
  std::unique_ptr<JsonLines> lines;
  RunOk("transit-request", {"--bandwidth", "9600", "--text", "ID?\\r\\n", "-W", "64"}, &lines);
  EXPECT_EQ(IntMember(lines->at(0), "length"), 5);
  EXPECT_EQ(StringMember(lines->at(0), "data"), "49 44 3F 0D 0A");
}

TEST_P(CliCommands, ARefusedReadSendsNothingAndADeviceExceptionIsNamed) {
  // Past the module's limit: refused by the command line, before any frame.
  const CliRun refused = RunDravik(Args("read-holding", {"--start", "0", "--quantity", "126"}));
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_NE(refused.output.find("--quantity 126: must be 1 to 125"), std::string::npos)
      << refused.output;
  EXPECT_EQ(RequestsSeen(sim_, 3), 0) << "a refused call sends nothing";
  // Past the register map: exception 2, named in both framings (the module
  // itself ends the CRC-framed one with 16).
  ASSERT_EQ(sim_.Command("fault exception:2,fn=4,count=1"), "ok");
  const CliRun exception = RunDravik(Args("read-input", {"--start", "0", "--quantity", "2"}));
  EXPECT_EQ(exception.exit_code, 1) << exception.output;
  const JsonLines lines(exception.output, kMixedOutput);
  EXPECT_EQ(IntMember(lines.at(0), "status"), std::string(GetParam()) == "5" ? 15 : 16);
  EXPECT_EQ(IntMember(lines.at(0), "exception"), 2) << exception.output;
  EXPECT_EQ(StringMember(lines.at(0), "exception_name"), "illegal data address");
  // The module's own line for its status comes with it.
  EXPECT_EQ(StringMember(lines.at(0), "module_message"), "L_Dravik: Illegal data address");
  EXPECT_FALSE(json_object_has_member(lines.at(0), "registers"));
  // The next exchange on a fresh run is judged on its own answer.
  const CliRun next = RunDravik(Args("read-input", {"--start", "0", "--quantity", "2"}));
  EXPECT_EQ(next.exit_code, 0) << next.output;
  EXPECT_EQ(Values(JsonLines(next.output, kMixedOutput).at(0), "registers"),
            (Values16{0xFFFF, 0xFFFE}));
}

INSTANTIATE_TEST_SUITE_P(Framings, CliCommands, ::testing::Values("5", "1"), ProtocolName);

// "protocol" 3 and 4 frame exactly as 1 does.
TEST(CliProtocols, ThreeAndFourAreTheCrcFraming) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  std::vector<std::string> requests;
  for (const char* protocol : {"1", "3", "4"}) {
    SCOPED_TRACE(protocol);
    const CliRun run =
        RunDravik({"read-holding", "--tcp", "127.0.0.1:" + std::to_string(sim.port()), "--framing",
                   protocol, "--start", "0x10", "--quantity", "2", "--json", "--trace"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const JsonLines lines(run.output, kMixedOutput);
    EXPECT_EQ(Values(lines.at(0), "registers"), (Values16{16, 17}));
    JsonArray* frames = json_object_get_array_member(lines.at(0), "frames");
    ASSERT_EQ(json_array_get_length(frames), 2U);
    requests.push_back(StringMember(json_array_get_object_element(frames, 0), "hex"));
    const CliRun transit = RunDravik(
        {"transit-request", "--tcp", "127.0.0.1:" + std::to_string(sim.port()), "--framing",
         protocol, "--bandwidth", "9600", "--hex", "55 AA", "-W", "2", "--json"});
    ASSERT_EQ(transit.exit_code, 0) << transit.output;
    EXPECT_EQ(StringMember(JsonLines(transit.output, kMixedOutput).at(0), "data"), "55 AA");
  }
  // Each run starts at transaction 0 (the identity call resets the counter).
  EXPECT_EQ(requests[0], "00 00 00 00 00 08 F7 03 00 10 00 02 3C 81");
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], requests[0]);
}

TEST(CliIdentity, DecodesTheModulesRecord) {
  const CliRun run = RunDravik({"identity", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const JsonLines lines(run.output, kMixedOutput);
  JsonObject* id = lines.at(0);
  EXPECT_EQ(IntMember(id, "record_size"), 106);
  EXPECT_EQ(IntMember(id, "library_number"), 114);
  EXPECT_EQ(IntMember(id, "flags"), 2);
  EXPECT_EQ(IntMember(id, "type"), 2);
  EXPECT_EQ(StringMember(id, "date"), "4.12.2012");
  EXPECT_EQ(StringMember(id, "name"), "Dravik Logical Protocol");
  EXPECT_EQ(StringMember(id, "short_name"), "Dravik");
}

}  // namespace
}  // namespace dravik::testing
