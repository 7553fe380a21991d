// dravik-sim's answers byte for byte, for every function, in both framings.
#include <gtest/gtest.h>

#include "tests/sim/sim_harness.h"

namespace dravik::testing {
namespace {

// A request and the answer it must get, both in the plain framing; the CRC
// framing's pair is derived (length + 2, CRC-16 appended, and for transit
// functions the device address byte after the header).
struct WireCase {
  const char* name;
  const char* request;
  const char* answer;
  bool transit = false;
};

// The device of these cases: holding 16..17 set as in the worked example,
// everything else at its defaults (holding i = i, input i = 0xFFFF - i,
// files 1..4 with the pattern (file << 8) | (record + i)).
const WireCase kCases[] = {
    {"ReadHolding", "00 01 00 00 00 06 F7 03 00 10 00 02",
     "00 01 00 00 00 07 F7 03 04 12 34 56 78"},
    {"ReadHoldingDefaults", "12 34 00 00 00 06 F7 03 01 00 00 03",
     "12 34 00 00 00 09 F7 03 06 01 00 01 01 01 02"},
    {"ReadInput", "00 02 00 00 00 06 F7 04 00 00 00 03",
     "00 02 00 00 00 09 F7 04 06 FF FF FF FE FF FD"},
    {"ReadCountZeroIsEmpty", "00 03 00 00 00 06 F7 03 00 05 00 00", "00 03 00 00 00 03 F7 03 00"},
    {"ReadLastRegister", "00 04 00 00 00 06 F7 04 FF FF 00 01", "00 04 00 00 00 05 F7 04 02 00 00"},
    {"ReadPastTheEnd", "00 05 00 00 00 06 F7 03 FF FF 00 02", "00 05 00 00 00 03 F7 83 02"},
    {"ReadCount126", "00 06 00 00 00 06 F7 03 00 00 00 7E", "00 06 00 00 00 03 F7 83 03"},
    {"ReadMalformed", "00 07 00 00 00 05 F7 03 00 00 01", "00 07 00 00 00 03 F7 83 03"},
    {"WriteSingle", "00 08 00 00 00 06 F7 06 00 20 BE EF", "00 08 00 00 00 06 F7 06 00 20 BE EF"},
    {"WriteMultiple", "00 09 00 00 00 0B F7 10 00 30 00 02 04 00 0A 00 0B",
     "00 09 00 00 00 06 F7 10 00 30 00 02"},
    // Two records of 3 registers from file 1, record 0.
    {"ReadFileRecord", "00 0A 00 00 00 11 F7 14 0E 06 00 01 00 00 00 03 06 00 01 00 01 00 03",
     "00 0A 00 00 00 13 F7 14 10 07 06 01 00 01 01 01 02 07 06 01 01 01 02 01 03"},
    {"ReadFileRecordLengthZero", "00 0B 00 00 00 0A F7 14 07 06 00 02 00 09 00 00",
     "00 0B 00 00 00 05 F7 14 02 01 06"},
    {"ReadFileRecordNoSuchFile", "00 0C 00 00 00 0A F7 14 07 06 00 05 00 00 00 01",
     "00 0C 00 00 00 03 F7 94 02"},
    {"ReadFileRecordFileZero", "00 0C 00 00 00 0A F7 14 07 06 00 00 00 00 00 01",
     "00 0C 00 00 00 03 F7 94 02"},
    {"ReadFileRecordRecord10000", "00 0D 00 00 00 0A F7 14 07 06 00 01 27 10 00 01",
     "00 0D 00 00 00 03 F7 94 02"},
    {"ReadFileRecordReferenceType", "00 0E 00 00 00 0A F7 14 07 07 00 01 00 00 00 01",
     "00 0E 00 00 00 03 F7 94 02"},
    // One record of 4 bytes to file 3, record 7: the answer echoes it.
    {"WriteFileRecord", "00 0F 00 00 00 0E F7 15 0B 06 00 03 00 07 00 02 00 01 00 02",
     "00 0F 00 00 00 0E F7 15 0B 06 00 03 00 07 00 02 00 01 00 02"},
    // An odd record size: the record length (1 register) leaves a byte over.
    {"WriteFileRecordOddSize", "00 10 00 00 00 0D F7 15 0A 06 00 03 00 07 00 01 AA BB CC",
     "00 10 00 00 00 03 F7 95 03"},
    {"Function100", "00 01 00 00 00 0D F7 64 00 10 00 02 04 01 02 AA BB CC DD",
     "00 01 00 00 00 06 F7 64 00 10 00 02"},
    {"Function100ByteCountWrong", "00 11 00 00 00 0D F7 64 00 10 00 02 03 01 02 AA BB CC DD",
     "00 11 00 00 00 03 F7 E4 03"},
    {"UnknownFunction", "00 12 00 00 00 02 F7 07", "00 12 00 00 00 03 F7 87 01"},
    // Unit identifiers are echoed, whatever they are.
    {"OtherUnit", "00 13 00 00 00 06 11 04 00 00 00 01", "00 13 00 00 00 05 11 04 02 FF FF"},
    {"TransitWrite", "00 05 00 00 00 04 00 43 01 02", "00 05 00 00 00 04 00 43 00 02", true},
    {"TransitWriteWithSetup", "00 06 00 00 00 07 00 42 05 60 AA BB CC",
     "00 06 00 00 00 04 00 42 00 03", true},
    {"TransitSetupOnly", "00 07 00 00 00 04 00 42 0B 4E", "00 07 00 00 00 04 00 42 00 00", true},
    {"TransitBadBaudIndex", "00 08 00 00 00 05 00 42 0C 60 01", "00 08 00 00 00 03 00 C2 03", true},
    {"TransitBadLineControl", "00 09 00 00 00 05 00 42 05 61 01", "00 09 00 00 00 03 00 C2 03",
     true},
    {"TransitBlockMissing", "00 0A 00 00 00 03 00 42 05", "00 0A 00 00 00 03 00 C2 03", true},
    // The echo line gives back what the writes above put on it, once.
    {"TransitPoll", "00 0B 00 00 00 02 00 41", "00 0B 00 00 00 07 00 41 01 02 AA BB CC", true},
    {"TransitPollNothing", "00 0C 00 00 00 02 00 41", "00 0C 00 00 00 02 00 41", true},
};

class WireTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    sim_ = new SimProcess({"--holding", "16=0x1234,0x5678"});
    ASSERT_TRUE(sim_->started()) << sim_->Log();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static SimProcess* sim_;
};

SimProcess* WireTest::sim_ = nullptr;

TEST_P(WireTest, EveryCaseByteForByte) {
  const bool crc = GetParam();
  SimClient client(sim_->port());
  ASSERT_TRUE(client.connected());
  for (const WireCase& item : kCases) {
    SCOPED_TRACE(item.name);
    const std::optional<std::uint8_t> address =
        item.transit ? std::optional<std::uint8_t>(0) : std::nullopt;
    const ByteVector request = crc ? CrcFramed(Bytes(item.request), address) : Bytes(item.request);
    const ByteVector answer = crc ? CrcFramed(Bytes(item.answer), address) : Bytes(item.answer);
    EXPECT_EQ(Hex(client.Exchange(request, answer.size())), Hex(answer));
  }
  EXPECT_TRUE(client.ReceiveUntilQuiet(50).empty()) << "bytes beyond the answers";
}

INSTANTIATE_TEST_SUITE_P(Framings, WireTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Crc" : "Plain";
                         });

// The worked examples, CRC framing written out rather than derived.
TEST(WireExamples, CrcFramesAsWrittenOut) {
  SimProcess sim({"--holding", "16=0x1234,0x5678"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const struct {
    const char* request;
    const char* answer;
  } examples[] = {
      {"00 01 00 00 00 08 F7 03 00 10 00 02 38 7D", "00 01 00 00 00 09 F7 03 04 12 34 56 78 32 4A"},
      {"00 01 00 00 00 0F F7 64 00 10 00 02 04 01 02 AA BB CC DD 39 17",
       "00 01 00 00 00 08 F7 64 00 10 00 02 0D B5"},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(Hex(client.Exchange(Bytes(example.request), Bytes(example.answer).size())),
              Hex(Bytes(example.answer)));
  }
  // A transit write with the device address byte; the echo line then holds
  // the two bytes for the poll.
  const ByteVector write = Bytes("00 05 00 00 00 07 00 00 43 01 02 66 C6");
  EXPECT_EQ(Hex(client.Exchange(write, 13)),
            Hex(WithCrc(Bytes("00 05 00 00 00 07 00 00 43 00 02"))));
  EXPECT_EQ(Hex(client.Exchange(WithCrc(Bytes("00 06 00 00 00 05 00 00 41")), 13)),
            Hex(WithCrc(Bytes("00 06 00 00 00 07 00 00 41 01 02"))));
}

// What is written stays written: registers, file records, and what the
// line was given comes back from it.
TEST(WireState, WritesReadBack) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  client.Exchange(Bytes("00 01 00 00 00 0B F7 10 00 30 00 02 04 00 0A 00 0B"), 12);
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 02 00 00 00 06 F7 03 00 2F 00 04"), 17)),
            Hex(Bytes("00 02 00 00 00 0B F7 03 08 00 2F 00 0A 00 0B 00 32")));

  // Two records of 2 registers to file 2 from record 7, in the CRC framing;
  // reading records 7..9 returns them and record 9's pattern.
  const ByteVector write = CrcFramed(Bytes(
      "00 03 00 00 00 19 F7 15 16 06 00 02 00 07 00 02 11 11 22 22 06 00 02 00 08 00 02 33 33 44 "
      "44"));
  EXPECT_EQ(Hex(client.Exchange(write, write.size())), Hex(write));
  const ByteVector read = Bytes(
      "00 04 00 00 00 18 F7 14 15 06 00 02 00 07 00 02 06 00 02 00 08 00 02 06 00 02 00 09 00 02");
  EXPECT_EQ(Hex(client.Exchange(read, 27)),
            Hex(Bytes("00 04 00 00 00 15 F7 14 12 05 06 11 11 22 22 05 06 33 33 44 44 05 06 02 09 "
                      "02 0A")));

  // A longer read of a written record: the registers beyond what was
  // written keep their pattern.
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 05 00 00 00 0A F7 14 07 06 00 02 00 07 00 03"), 17)),
            Hex(Bytes("00 05 00 00 00 0B F7 14 08 07 06 11 11 22 22 02 09")));
}

// Function 100 under each model: "log" (the default) confirms and keeps the
// holding registers; "registers" writes them, so a read gives them back; a
// block beyond the map is refused and writes nothing.
TEST(WireState, Function100WritesOnlyUnderTheRegistersModel) {
  const ByteVector fn100 = Bytes("00 01 00 00 00 0D F7 64 00 10 00 02 04 01 02 AA BB CC DD");
  const ByteVector confirmed = Bytes("00 01 00 00 00 06 F7 64 00 10 00 02");
  const ByteVector read = Bytes("00 02 00 00 00 06 F7 03 00 10 00 02");
  const struct {
    const char* model;
    const char* registers;
  } cases[] = {{nullptr, "12 34 56 78"}, {"log", "12 34 56 78"}, {"registers", "AA BB CC DD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model != nullptr ? c.model : "default");
    std::vector<std::string> args = {"--holding", "16=0x1234,0x5678"};
    if (c.model != nullptr) {
      args.insert(args.end(), {"--fn100-model", c.model});
    }
    SimProcess sim(args);
    ASSERT_TRUE(sim.started());
    SimClient client(sim.port());
    EXPECT_EQ(Hex(client.Exchange(fn100, confirmed.size())), Hex(confirmed));
    EXPECT_EQ(Hex(client.Exchange(read, 13)),
              Hex(Bytes(std::string("00 02 00 00 00 07 F7 03 04 ") + c.registers)));
  }
  SimProcess sim({"--fn100-model", "registers"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const ByteVector past_the_end = Bytes("00 01 00 00 00 0D F7 64 FF FF 00 02 04 01 02 AA BB CC DD");
  EXPECT_EQ(Hex(client.Exchange(past_the_end, 9)), Hex(Bytes("00 01 00 00 00 03 F7 E4 02")));
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 02 00 00 00 06 F7 03 FF FF 00 01"), 11)),
            Hex(Bytes("00 02 00 00 00 05 F7 03 02 FF FF")));
}

// A write whose second sub-request is refused changes nothing.
TEST(WireState, RefusedFileWriteChangesNothing) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const ByteVector write =
      Bytes("00 01 00 00 00 15 F7 15 12 06 00 01 00 00 00 01 AB CD 06 00 09 00 00 00 01 12 34");
  EXPECT_EQ(Hex(client.Exchange(write, 9)), Hex(Bytes("00 01 00 00 00 03 F7 95 02")));
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 02 00 00 00 0A F7 14 07 06 00 01 00 00 00 01"), 13)),
            Hex(Bytes("00 02 00 00 00 07 F7 14 04 03 06 01 00")));
}

// More than 36 sub-requests wrap the byte count, as the module sends them:
// answered by the frame's length unless --strict.
TEST(WireFileRecord, WrappedByteCount) {
  ByteVector request = Bytes("00 01 00 00 00 00 F7 14 00");
  const int records = 40;
  for (int k = 0; k < records; ++k) {
    const ByteVector sub = {0x06, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(k), 0x00, 0x00};
    request.insert(request.end(), sub.begin(), sub.end());
  }
  request[8] = static_cast<std::uint8_t>((7 * records) & 0xFF);  // 280 -> 24
  request[4] = static_cast<std::uint8_t>((request.size() - 6) >> 8);
  request[5] = static_cast<std::uint8_t>((request.size() - 6) & 0xFF);
  ByteVector answer = Bytes("00 01 00 00 00 53 F7 14 50");
  for (int k = 0; k < records; ++k) {
    answer.push_back(0x01);
    answer.push_back(0x06);
  }
  {
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    SimClient client(sim.port());
    EXPECT_EQ(Hex(client.Exchange(request, answer.size())), Hex(answer));
  }
  SimProcess strict({"--strict"});
  ASSERT_TRUE(strict.started());
  SimClient client(strict.port());
  EXPECT_EQ(Hex(client.Exchange(request, 9)), Hex(Bytes("00 01 00 00 00 03 F7 94 03")));
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 02 00 00 00 06 F7 03 00 05 00 00"), 9)),
            Hex(Bytes("00 02 00 00 00 03 F7 83 03")))
      << "count 0 refused when strict";
}

// Pinned framings: plain never looks for a CRC, crc ignores frames that
// fail it (and says so) and answers the next one.
TEST(WireFraming, PinnedModes) {
  {
    SimProcess sim({"--framing", "plain"});
    ASSERT_TRUE(sim.started());
    SimClient client(sim.port());
    // CRC-framed x03: read as plain, its data is 6 bytes: malformed.
    EXPECT_EQ(Hex(client.Exchange(Bytes("00 01 00 00 00 08 F7 03 00 10 00 02 38 7D"), 9)),
              Hex(Bytes("00 01 00 00 00 03 F7 83 03")));
  }
  SimProcess sim({"--framing", "crc"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  ASSERT_TRUE(client.Send(Bytes("00 01 00 00 00 02 F7 07")));
  ASSERT_TRUE(client.Send(Bytes("00 02 00 00 00 08 F7 03 00 10 00 02 7D 38")));
  const ByteVector good = CrcFramed(Bytes("00 03 00 00 00 06 F7 03 00 10 00 02"));
  const ByteVector answer = CrcFramed(Bytes("00 03 00 00 00 07 F7 03 04 00 10 00 11"));
  EXPECT_EQ(Hex(client.Exchange(good, answer.size())), Hex(answer));
  EXPECT_TRUE(sim.WaitLog("CRC-16 does not match, frame ignored")) << sim.Log();
  EXPECT_TRUE(sim.WaitLog("frame too short for a CRC-16")) << sim.Log();
}

}  // namespace
}  // namespace dravik::testing
