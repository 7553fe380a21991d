// Every fault dravik-sim can put on the wire, and the status the module
// gives for it through the host library, in the framing concerned. One row
// per case: a simulator with the rule, a fresh channel, one call (and, where
// the rule is spent or the line reopened, the same call again).
//
// What the rows rest on:
// - A device exception is 15 (17 for busy) in the plain framing. In the CRC
//   framing the 11-byte exception frame fails the length check of any
//   command whose answer is longer, so it is 16; x03 of 0 registers expects
//   exactly 11 bytes and gets 15.
// - A device that does not answer at all is the host's receive timeout
//   (104), passed through; one whose answer stops short is the module's to
//   judge: a plain header cut short is 16, a plain PDU cut short 11, a CRC
//   frame cut short fails its CRC (14), a transit answer cut short is 11.
// - In the transit path only a busy device is tried again ("attempts"), a
//   poll answered with exception 4 brings no data, and no data before the
//   begin timeout is 17.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "hostlib/host_status.h"
#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

enum class Command { kX03, kX03None, kX04, kX14, kX15, kX64, kTransitWrite, kTransitRequest };
enum class Framing { kPlain, kCrc };

constexpr std::int32_t kNoSecondCall = -1;

struct Seen {
  int function = 0;  // requests with this function code the device saw in the first call
  int count = 0;
};

struct FaultCase {
  const char* rule;  // dravik-sim --fault RULE ("" for none)
  Command command;
  Framing framing;
  std::int32_t status;
  std::int32_t then = kNoSecondCall;  // status of the same call made again
  const char* attempts = "";          // the transit's busy tries
  const char* sim_flag = "";          // one more dravik-sim flag
  Seen seen = {};
};

using host::kReceiveFailed;
using host::kReceiveTimeout;
using C = Command;
constexpr Framing kPlain = Framing::kPlain;
constexpr Framing kCrc = Framing::kCrc;

const FaultCase kCases[] = {
    // Device exceptions.
    {"exception:1", C::kX03, kPlain, 15},
    {"exception:1", C::kX03, kCrc, 16},
    {"exception:2", C::kX03, kPlain, 15},
    {"exception:2", C::kX03, kCrc, 16},
    {"exception:3", C::kX03, kPlain, 15},
    {"exception:3", C::kX03, kCrc, 16},
    {"exception:4", C::kX03, kPlain, 15},
    {"exception:4", C::kX03, kCrc, 16},
    {"exception:2", C::kX03None, kCrc, 15},
    {"exception:2", C::kX04, kPlain, 15},
    {"exception:2", C::kX04, kCrc, 16},
    {"exception:2", C::kX14, kPlain, 15},
    {"exception:2", C::kX14, kCrc, 16},
    {"exception:2", C::kX15, kPlain, 15},
    {"exception:2", C::kX15, kCrc, 16},
    {"exception:3", C::kX64, kPlain, 15},
    {"exception:3", C::kX64, kCrc, 16},
    {"busy", C::kX03, kPlain, 17},
    {"busy", C::kX03, kCrc, 16},
    {"busy", C::kX03None, kCrc, 17},
    {"busy,count=1", C::kX15, kPlain, 17, 0},
    {"busy,count=1", C::kX15, kCrc, 16, 0},
    {"busy,count=1", C::kX64, kPlain, 17, 0},
    // No answer, a late one, one in pieces.
    {"silence", C::kX03, kPlain, kReceiveTimeout},
    {"silence", C::kX03, kCrc, kReceiveTimeout},
    {"silence,count=1", C::kX64, kCrc, kReceiveTimeout, 0},
    {"delay:40", C::kX03, kPlain, 0},
    {"delay:40", C::kX14, kCrc, 0},
    {"delay:400", C::kX03, kPlain, kReceiveTimeout},
    {"delay:400", C::kX04, kCrc, kReceiveTimeout},
    {"split", C::kX03, kPlain, 0},
    {"split", C::kX03, kCrc, 0},
    {"split:2", C::kX14, kCrc, 0},
    {"split", C::kX15, kCrc, 0},
    // Damaged answers.
    {"bad-crc", C::kX03, kCrc, 14},
    {"bad-crc", C::kX14, kCrc, 14},
    {"bad-crc", C::kX64, kCrc, 14},
    {"bad-crc", C::kX03, kPlain, 0},  // the rule spoils CRC frames only
    {"bad-tid", C::kX03, kPlain, 16},
    {"bad-tid", C::kX03, kCrc, 16},
    {"bad-tid", C::kX15, kCrc, 16},
    {"truncate:5", C::kX03, kPlain, 16},
    {"truncate:5", C::kX03, kCrc, 14},
    {"truncate:10", C::kX03, kPlain, 11},
    {"truncate:10", C::kX04, kCrc, 14},
    {"truncate:12", C::kX64, kCrc, 14},
    // The line goes away: the next call opens it again.
    {"drop,count=1", C::kX03, kPlain, kReceiveFailed, 0},
    {"drop,count=1", C::kX03, kCrc, kReceiveFailed, 0},
    // Transit: busy is tried again, one second apart, nothing else is.
    {"busy,fn=0x42,count=1", C::kTransitWrite, kPlain, 0, kNoSecondCall, "2", "", {0x42, 2}},
    {"busy,fn=0x42,count=1", C::kTransitWrite, kCrc, 0, kNoSecondCall, "2", "", {0x42, 2}},
    {"busy,fn=0x42", C::kTransitWrite, kPlain, 15, kNoSecondCall, "2", "", {0x42, 2}},
    {"busy,fn=0x42", C::kTransitWrite, kCrc, 15, kNoSecondCall, "2", "", {0x42, 2}},
    {"busy,fn=0x42", C::kTransitWrite, kCrc, 15, kNoSecondCall, "", "", {0x42, 1}},
    // "attempts" is the number of tries in all: "3" sends three, then 15.
    {"busy,fn=0x42", C::kTransitWrite, kPlain, 15, kNoSecondCall, "3", "", {0x42, 3}},
    {"busy,fn=0x41", C::kTransitRequest, kPlain, 15, kNoSecondCall, "2", "", {0x41, 2}},
    {"busy,fn=0x41,count=1", C::kTransitRequest, kCrc, 0, kNoSecondCall, "2", "", {0x41, 3}},
    {"exception:2,fn=0x42", C::kTransitWrite, kPlain, 15, kNoSecondCall, "3", "", {0x42, 1}},
    {"exception:2,fn=0x42", C::kTransitWrite, kCrc, 15, kNoSecondCall, "3", "", {0x42, 1}},
    {"bad-crc,fn=0x42", C::kTransitWrite, kCrc, 14},
    {"bad-tid,fn=0x42", C::kTransitWrite, kPlain, 16},
    {"bad-tid,fn=0x42", C::kTransitWrite, kCrc, 16},
    {"truncate:9,fn=0x42", C::kTransitWrite, kPlain, 11},
    {"truncate:12,fn=0x42", C::kTransitWrite, kCrc, 11},
    {"drop,fn=0x42,count=1", C::kTransitWrite, kPlain, kReceiveFailed, 0},
    {"drop,fn=0x42,count=1", C::kTransitWrite, kCrc, kReceiveFailed, 0},
    // Transit polls: exception 4 is "no data", before the answer and after.
    {"exception:4,fn=0x41,count=2", C::kTransitRequest, kPlain, 0},
    {"exception:4,fn=0x41,count=2", C::kTransitRequest, kCrc, 0},
    {"exception:4,fn=0x41,after=1", C::kTransitRequest, kCrc, 0},
    {"exception:4,fn=0x41", C::kTransitRequest, kPlain, 17},
    {"exception:4,fn=0x41", C::kTransitRequest, kCrc, 17},
    {"", C::kTransitRequest, kPlain, 17, kNoSecondCall, "", "--line-latency=5000"},
    {"", C::kTransitRequest, kCrc, 17, kNoSecondCall, "", "--line-latency=5000"},
    {"silence,fn=0x41", C::kTransitRequest, kCrc, kReceiveTimeout},
    {"split,fn=0x41", C::kTransitRequest, kPlain, 0},
    {"bad-crc,fn=0x41", C::kTransitRequest, kCrc, 14},
    {"truncate:10,fn=0x41", C::kTransitRequest, kCrc, 11},
};

const char* CommandName(Command command) {
  switch (command) {
    case C::kX03:
      return "x03";
    case C::kX03None:
      return "x03_none";
    case C::kX04:
      return "x04";
    case C::kX14:
      return "x14";
    case C::kX15:
      return "x15";
    case C::kX64:
      return "x64";
    case C::kTransitWrite:
      return "transit_write";
    case C::kTransitRequest:
      return "transit_request";
  }
  return "?";
}

// The call, and on success what it must have delivered, from the
// simulator's default contents (holding i = i, input i = 0xFFFF - i, file
// registers ((file & 0xFF) << 8) | (record + i) & 0xFF, an echo line).
std::int32_t Call(const host::EntryPoints& api, host::Channel& channel, Command command,
                  ByteVector* wanted, ByteVector* got) {
  DeviceContext* ctx = channel.ctx();
  std::int32_t status = 0;
  *wanted = {};
  got->clear();
  switch (command) {
    case C::kX03:
      status = api.x03(ctx, 16, 2);
      *wanted = Bytes("00 10 00 11");
      break;
    case C::kX03None:
      status = api.x03(ctx, 16, 0);
      break;
    case C::kX04:
      status = api.x04(ctx, 0, 2);
      *wanted = Bytes("FF FF FF FE");
      break;
    case C::kX14:
      status = api.x14(ctx, 1, 0, 2, 2);
      *wanted = Bytes("01 00 01 01 01 01 01 02");
      break;
    case C::kX15:
      channel.SetRequest(Bytes("00 01 00 02"), 1, 4);
      status = api.x15(ctx, 3, 7);
      break;
    case C::kX64:
      channel.SetRequest(Bytes("AA BB CC DD"), 1, 4);
      status = api.x64(ctx, 0x10, 2, 0x0102);
      break;
    case C::kTransitWrite: {
      ByteVector bytes = Bytes("49 44 3F");
      Segment segment{bytes.data(), 3, 0};
      if (api.VRX5_TransitOpenSelf(ctx) != 0) {
        return -1;
      }
      status = api.VRX5_TransitSend(ctx, &segment, 1);
      api.VRX5_TransitCloseSelf(ctx);
      channel.EndExchange();
      return status;
    }
    case C::kTransitRequest:
      *wanted = Bytes("49 44 3F");
      status = TransitRequest(api, channel, Bytes("49 44 3F"), 16, got);
      channel.EndExchange();
      return status;
  }
  channel.EndExchange();
  *got = ResultOf(channel);
  return status;
}

std::string RowName(const ::testing::TestParamInfo<FaultCase>& info) {
  const FaultCase& c = info.param;
  std::string name = std::to_string(info.index) + "_" + CommandName(c.command) + "_" +
                     (c.framing == kCrc ? "crc" : "plain") + "_";
  const std::string what = std::string(c.rule) + c.sim_flag;
  for (const char ch : what) {
    name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
  }
  return name;
}

std::string Describe(const FaultCase& c) {
  return std::string("rule '") + c.rule + "' " + c.sim_flag + ", " + CommandName(c.command) +
         (c.framing == kCrc ? ", CRC framing" : ", plain framing");
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << Describe(c); }

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, StatusOfTheCall) {
  const FaultCase& c = GetParam();
  SCOPED_TRACE(Describe(c));
  std::vector<std::string> flags = {"--control"};
  if (*c.rule != '\0') {
    flags.insert(flags.end(), {"--fault", c.rule});
  }
  if (*c.sim_flag != '\0') {
    flags.emplace_back(c.sim_flag);
  }
  SimProcess sim(flags);
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  const bool transit = c.command == C::kTransitWrite || c.command == C::kTransitRequest;
  // Commands: "1" for the CRC framing. Transit: any value but 5 is CRC
  // framing; "0" is its default.
  const std::string protocol = c.framing == kPlain ? "5" : (transit ? "0" : "1");
  auto channel = OpenChannel(TcpChannel(sim.port(), protocol, c.attempts));
  ASSERT_NE(channel, nullptr);

  ByteVector wanted;
  ByteVector got;
  const std::int32_t status = Call(module->api(), *channel, c.command, &wanted, &got);
  EXPECT_EQ(status, c.status) << channel->last_error() << "\n" << sim.Log();
  if (status == 0) {
    EXPECT_EQ(Hex(got), Hex(wanted)) << "the data delivered";
  } else if (!transit) {
    EXPECT_TRUE(got.empty()) << "a failed command delivers nothing";
  }
  if (c.seen.function != 0) {
    EXPECT_EQ(RequestsSeen(sim, c.seen.function), c.seen.count)
        << "requests with function " << c.seen.function;
  }
  if (c.then != kNoSecondCall) {
    EXPECT_EQ(Call(module->api(), *channel, c.command, &wanted, &got), c.then)
        << "the same call again: " << channel->last_error();
    EXPECT_EQ(Hex(got), Hex(wanted));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kCases), RowName);

}  // namespace
}  // namespace dravik::testing
