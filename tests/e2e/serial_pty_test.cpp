// The serial transport: dravik-sim serving a pseudo-terminal, dravik and the
// host library on its slave side, in both framings.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

class SerialPty : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    path_ = sim_.WaitLine("pty ");
    ASSERT_FALSE(path_.empty()) << sim_.Log();
  }

  [[nodiscard]] std::vector<std::string> Args(const std::string& command,
                                              const std::vector<std::string>& more) const {
    std::vector<std::string> args = {command,    "--serial", path_,       "--baud",
                                     "115200",   "--line",   "8N1",       "--framing",
                                     GetParam(), "--json",   "--timeout", "500"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  SimProcess sim_{{"--pty", "--holding", "16=0x1234,0x5678"}, false};
  std::string path_;
};

TEST_P(SerialPty, ReadHoldingRegistersWithTheCommandLine) {
  const CliRun run = RunDravik(Args("read-holding", {"--start", "16", "--quantity", "3"}));
  ASSERT_EQ(run.exit_code, 0) << run.output << sim_.Log();
  const JsonLines lines(run.output, kMixedOutput);
  EXPECT_EQ(Values(lines.at(0), "registers"), (std::vector<std::int64_t>{0x1234, 0x5678, 18}));
}

TEST_P(SerialPty, TransitRoundTripWithTheCommandLine) {
  const CliRun run = RunDravik(
      Args("transit-request", {"--bandwidth", "9600", "--hex", "01 03 00 00 00 01", "-W", "16"}));
  ASSERT_EQ(run.exit_code, 0) << run.output << sim_.Log();
  const JsonLines lines(run.output, kMixedOutput);
  EXPECT_EQ(StringMember(lines.at(0), "data"), "01 03 00 00 00 01");
  EXPECT_TRUE(sim_.WaitLog("line settings: 9600 8N1")) << sim_.Log();
}

TEST_P(SerialPty, TheHostLibraryOverTheSameLine) {
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  auto channel = OpenChannel(SerialChannel(path_, GetParam()));
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(module->api().x03(channel->ctx(), 16, 2), 0) << channel->last_error();
  EXPECT_EQ(Hex(ResultOf(*channel)), "12 34 56 78");
  ByteVector answer;
  ASSERT_EQ(TransitRequest(module->api(), *channel, Bytes("AA 55 0D"), 8, &answer), 0)
      << channel->last_error();
  EXPECT_EQ(Hex(answer), "AA 55 0D");
  ASSERT_EQ(module->api().x04(channel->ctx(), 1, 1), 0) << channel->last_error();
  EXPECT_EQ(Hex(ResultOf(*channel)), "FF FE");
  EXPECT_EQ(channel->transport()->opens(), 1);
}

INSTANTIATE_TEST_SUITE_P(Framings, SerialPty, ::testing::Values("5", "1"), ProtocolName);

}  // namespace
}  // namespace dravik::testing
