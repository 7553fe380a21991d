// dravik transit-modbus against the simulator's RTU instrument on its
// transit line, in both framings: reads and writes by every function, the
// value types, the instrument's exceptions and faults (each followed by an
// exchange that must succeed), and the requests refused before anything is
// sent.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

using Values16 = std::vector<std::int64_t>;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TransitModbus : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.started()) << sim_.Log(); }

  [[nodiscard]] std::vector<std::string> Args(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"transit-modbus",
                                     "--tcp",
                                     "127.0.0.1:" + std::to_string(sim_.port()),
                                     "--framing",
                                     GetParam(),
                                     "--bandwidth",
                                     "19200",
                                     "--rec-begin-timeout",
                                     "1000",
                                     "--json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // One poll; its JSON object's status must be `status`.
  void Run(const std::vector<std::string>& more, std::int64_t status,
           std::unique_ptr<JsonLines>* lines) {
    const CliRun run = RunDravik(Args(more), 20000);
    *lines = std::make_unique<JsonLines>(run.output, kMixedOutput);
    ASSERT_GE((*lines)->size(), 1U) << run.output;
    EXPECT_EQ(IntMember((*lines)->at(0), "status"), status) << run.output;
    EXPECT_EQ(run.exit_code, status == 0 ? 0 : 1) << run.output;
  }

  SimProcess sim_{
      {"--control", "--line-instrument", "--instrument-holding", "16=0x1234,0x5678,0x4049,0x0FDB"}};
};

TEST_P(TransitModbus, ReadsByEveryFunctionAndType) {
  std::unique_ptr<JsonLines> lines;
  const struct {
    std::vector<std::string> args;
    Values16 values;
  } rows[] = {
      {{"--start", "16", "-c", "2"}, {0x1234, 0x5678}},
      {{"-r", "17", "-c", "2"}, {0x1234, 0x5678}},                 // mbpoll's reference
      {{"--start", "3", "-c", "2", "-t", "3"}, {0xFFFC, 0xFFFB}},  // input registers
      {{"--start", "5", "--function", "4"}, {0xFFFA}},
      {{"--start", "16", "-c", "1", "-t", "u32"}, {0x12345678}},
      {{"--start", "16", "-c", "1", "-t", "4:int"}, {0x56781234}},  // mbpoll: low word first
      {{"--start", "100", "--quantity", "125"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args.at(1));
    Run(row.args, 0, &lines);
    if (!row.values.empty()) {
      EXPECT_EQ(Values(lines->at(0), "registers"), row.values);
    } else {
      EXPECT_EQ(Values(lines->at(0), "registers").size(), 125U);
    }
  }
  Run({"--start", "18", "-t", "f32"}, 0, &lines);
  JsonArray* registers = json_object_get_array_member(lines->at(0), "registers");
  ASSERT_EQ(json_array_get_length(registers), 1U);
  EXPECT_EQ(StringMember(json_array_get_object_element(registers, 0), "text"), "3.1415927");
}

TEST_P(TransitModbus, WritesAreEchoedAndReadBack) {
  std::unique_ptr<JsonLines> lines;
  Run({"--start", "40", "0x0102"}, 0, &lines);  // function 6
  EXPECT_EQ(StringMember(lines->at(0), "result"), "written 1 register(s) to the instrument at 1");
  Run({"--start", "41", "7", "8", "9"}, 0, &lines);  // function 16
  Run({"--start", "44", "--function", "16", "5"}, 0, &lines);
  Run({"--start", "40", "-c", "5"}, 0, &lines);
  EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{0x0102, 7, 8, 9, 5}));
  JsonNode* state = SimState(sim_);
  ASSERT_NE(state, nullptr);
  JsonObject* line = json_object_get_object_member(json_node_get_object(state), "line");
  JsonObject* instrument = json_object_get_object_member(line, "instrument");
  ASSERT_NE(instrument, nullptr);
  JsonObject* written = json_object_get_object_member(instrument, "holding_written");
  EXPECT_EQ(json_object_get_size(written), 5U);
  EXPECT_EQ(IntMember(written, "44"), 5);
  json_node_unref(state);
}

// Each fault of the instrument, then an exchange that must succeed.
TEST_P(TransitModbus, EveryFaultIsNamedAndTheNextExchangeIsJudgedOnItsOwn) {
  const struct {
    const char* rule;  // "" for none: the request itself is at fault
    std::vector<std::string> args;
    std::int64_t status;
    const char* said;  // in the JSON "error", or the exception's name
  } rows[] = {
      {"", {"--start", "9999", "-c", "2"}, 15, "illegal data address"},
      {"exception:4,fn=3,count=1", {"--start", "1"}, 15, "server device failure"},
      {"busy,fn=3,count=1", {"--start", "1"}, 15, "server device busy"},
      {"bad-crc,count=1", {"--start", "1"}, 14, "wrong CRC-16"},
      {"truncate:5,count=1", {"--start", "1", "--silence", "200"}, 11, "incomplete: 5 of 7 bytes"},
      {"silence,count=1", {"--start", "1"}, 17, "did not answer"},
      {"", {"-a", "9", "--start", "1"}, 17, "the instrument at address 9 did not answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rule) + " " + row.args.at(1));
    if (*row.rule != '\0') {
      ASSERT_EQ(sim_.Command(std::string("instrument-fault ") + row.rule), "ok");
    }
    std::unique_ptr<JsonLines> lines;
    Run(row.args, row.status, &lines);
    const std::string said = row.status == 15 ? StringMember(lines->at(0), "exception_name")
                                              : StringMember(lines->at(0), "error");
    EXPECT_TRUE(Has(said, row.said)) << said;
    EXPECT_FALSE(json_object_has_member(lines->at(0), "registers"));
    Run({"--start", "16"}, 0, &lines);
    EXPECT_EQ(Values(lines->at(0), "registers"), (Values16{0x1234}));
  }
}

TEST_P(TransitModbus, RefusalsSendNothing) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"-a", "0"}, "-a 0: must be 1 to 247 (the RTU address of the instrument on the line)"},
      {{"-a", "248"}, "-a 248: must be 1 to 247"},
      {{"--function", "5"}, "--function 5: want 3 or 4 (read), 6 or 16 (write)"},
      {{"--function", "6"}, "--function 6 writes: give the value(s)"},
      {{"--function", "6", "1", "2"}, "--function 6 writes one register, and the data make 2"},
      {{"--function", "3", "1"}, "--function 3 reads: give no values"},
      {{"-t", "3", "1"}, "input registers cannot be written"},
      {{"--quantity", "126"}, "--quantity 126: must be 1 to 125"},
      {{"--start", "65535", "--quantity", "2"}, "--start 65535: 2 registers from there pass"},
      {{"--hex", "01 02 03"}, "--hex: 3 bytes; registers take 2 each"},
      {{"--silence", "0"}, "--silence 0: must be 1 to 60000"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = Args(row.args);
    const CliRun run = RunDravik(args);
    SCOPED_TRACE(row.message);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(Has(run.output, row.message)) << run.output;
  }
  // 118 registers make a 245-byte RTU request: more than one CRC-framed
  // transit write carries, not more than a plain one.
  std::vector<std::string> many = {"--start", "0"};
  for (int i = 0; i < 118; ++i) {
    many.push_back(std::to_string(i));
  }
  const CliRun run = RunDravik(Args(many));
  if (std::string(GetParam()) == "crc") {
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(Has(run.output,
                    "the RTU request would be 245 bytes; one transit write carries "
                    "at most 243 (CRC framing)"))
        << run.output;
  } else {
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }
  JsonNode* state = SimState(sim_);
  ASSERT_NE(state, nullptr);
  JsonObject* line = json_object_get_object_member(json_node_get_object(state), "line");
  JsonObject* instrument = json_object_get_object_member(line, "instrument");
  EXPECT_EQ(IntMember(instrument, "requests"), std::string(GetParam()) == "crc" ? 0 : 1);
  json_node_unref(state);
}

// The instrument from the simulator's configuration file, and what the
// file or the flags may not say.
TEST(TransitModbusConfig, TheInstrumentFromAFile) {
  gchar* path = nullptr;
  const int fd = g_file_open_tmp("sim-XXXXXX.json", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const char* text = R"({"line": {"type": "instrument", "instrument": {
      "address": 7, "holding": ["0=42,43"], "input": "2=9",
      "faults": ["exception:3,fn=6"]}}})";
  ASSERT_TRUE(g_file_set_contents(path, text, -1, nullptr));
  {
    SimProcess sim({"--config", path});
    ASSERT_TRUE(sim.started()) << sim.Log();
    const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
    const std::vector<std::string> base = {"transit-modbus", "--tcp", tcp, "--bandwidth",
                                           "9600",           "-a",    "7", "--json"};
    std::vector<std::string> read = base;
    read.insert(read.end(), {"--start", "0", "-c", "2"});
    CliRun run = RunDravik(read);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(Values(JsonLines(run.output, kMixedOutput).at(0), "registers"), (Values16{42, 43}));
    std::vector<std::string> input = base;
    input.insert(input.end(), {"-t", "3", "--start", "2"});
    run = RunDravik(input);
    EXPECT_EQ(Values(JsonLines(run.output, kMixedOutput).at(0), "registers"), (Values16{9}));
    std::vector<std::string> write = base;
    write.insert(write.end(), {"--start", "0", "5"});
    run = RunDravik(write);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_EQ(IntMember(JsonLines(run.output, kMixedOutput).at(0), "exception"), 3) << run.output;
  }
  const struct {
    const char* text;
    std::vector<std::string> flags;
    const char* message;
  } bad[] = {
      {R"({"line": {"type": "instrument", "instrument": {"address": 0}}})",
       {},
       "line.instrument.address: expected an RTU address, 1 to 247"},
      {R"({"line": {"instrument": {"holding": "20000=1"}}})",
       {},
       "the instrument has registers 0 to 9999"},
      {R"({"line": {"instrument": {"faults": ["tickle"]}}})", {}, "line.instrument.faults"},
      {"{}", {"--instrument-address", "3"}, "the line has no instrument"},
      {"{}",
       {"--line-instrument", "--instrument-address", "300"},
       "--instrument-address: 1 to 247"},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(g_file_set_contents(path, b.text, -1, nullptr));
    std::vector<std::string> argv = {DRAVIK_SIM_PATH, "--config", path, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), b.flags.begin(), b.flags.end());
    std::string output;
    const int status = RunProgram(argv, 10000, &output);
    EXPECT_NE(status, 0) << b.text;
    EXPECT_TRUE(Has(output, b.message)) << b.text << "\n" << output;
  }
  g_remove(path);
  g_free(path);
}

std::string FramingName(const ::testing::TestParamInfo<const char*>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Framings, TransitModbus, ::testing::Values("plain", "crc"), FramingName);

}  // namespace
}  // namespace dravik::testing
