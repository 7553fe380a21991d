// The configuration text and the command line's small parsers.
#include <gtest/gtest.h>

#include "sim/config_file.h"
#include "sim/config_text.h"
#include "sim/device.h"
#include "sim/tcp_server.h"

namespace dravik::sim {
namespace {

TEST(ConfigText, EveryMemberLandsInTheConfig) {
  DeviceConfig config;
  std::string error;
  ASSERT_TRUE(ParseConfigText(R"({
      "framing": "crc", "strict": true, "units": [1, "0xF7"],
      "holding": {"count": 100, "fill": "zero", "values": {"0x10": [1, 2]}},
      "input": {"fill": 4660},
      "files": {"count": 2, "records": 50, "model": "registers", "fill": 9,
                "data": [{"file": 2, "record": 3, "registers": [7]}]},
      "function100": {"keep": 3, "model": "registers"},
      "line": {"pace": true, "latency_ms": 2.5, "empty_poll": "exception", "max_poll": 64,
               "clear_on_write": true, "baud": 19200, "data_bits": 7, "stop_bits": 2,
               "parity": "odd"},
      "faults": ["busy,count=1", {"kind": "delay", "value": 5, "fn": 4}]
    })",
                              "", &config, &error))
      << error;
  EXPECT_EQ(config.framing, FramingMode::kCrc);
  EXPECT_TRUE(config.strict);
  EXPECT_EQ(config.units, (std::vector<std::uint8_t>{1, 0xF7}));
  EXPECT_EQ(config.holding.count, 100U);
  EXPECT_EQ(config.holding.fill.kind, FillKind::kConstant);
  ASSERT_EQ(config.holding.values.size(), 2U);
  EXPECT_EQ(config.holding.values[1].address, 0x11U);
  EXPECT_EQ(config.holding.values[1].value, 2);
  EXPECT_EQ(config.input.fill.constant, 4660);
  EXPECT_EQ(config.files.model, FileModel::kRegisters);
  EXPECT_FALSE(config.files.pattern);
  EXPECT_EQ(config.files.constant, 9);
  EXPECT_EQ(config.function100_keep, 3U);
  EXPECT_EQ(config.function100_model, Function100Model::kRegisters);
  EXPECT_TRUE(config.line.pace);
  EXPECT_DOUBLE_EQ(config.line.latency_ms, 2.5);
  EXPECT_TRUE(config.line.empty_poll_exception);
  EXPECT_EQ(config.line.max_poll, 64U);
  EXPECT_TRUE(config.line.clear_on_write);
  EXPECT_EQ(config.line.settings, (LineSettings{19200, 7, 2, Parity::kOdd}));
  ASSERT_EQ(config.faults.size(), 2U);
  EXPECT_EQ(FormatFaultRule(config.faults[1]), "delay:5,fn=4");

  // What the device makes of it: the register model of files, the fill.
  Device device(config);
  std::uint8_t out[4];
  EXPECT_EQ(device.files().Check(2, 49, 1), 0);
  EXPECT_NE(device.files().Check(2, 49, 2), 0) << "register model: record + length bound";
  device.files().Read(2, 2, 2, out);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(out[3], 7);
  EXPECT_EQ(device.holding().Get(0x10), 1);
  EXPECT_FALSE(device.AnswersUnit(2));
}

TEST(ConfigText, RegisterValuesAndAddresses) {
  std::vector<RegisterValue> values;
  std::string error;
  ASSERT_TRUE(ParseRegisterValues("0x10=1,0x2,65535", &values, &error)) << error;
  ASSERT_EQ(values.size(), 3U);
  EXPECT_EQ(values[2].address, 0x12U);
  EXPECT_EQ(values[2].value, 65535);
  for (const char* bad : {"16", "=1", "16=", "16=1,,2", "16=65536", "65535=1,2", "-1=2"}) {
    EXPECT_FALSE(ParseRegisterValues(bad, &values, &error)) << bad;
  }
  ListenAddress address;
  ASSERT_TRUE(common::ParseEndpoint("[::1]:0", common::PortZero::kAllowed, &address, &error));
  EXPECT_EQ(address.host, "::1");
  EXPECT_EQ(address.port, 0);
  ASSERT_TRUE(
      common::ParseEndpoint("127.0.0.1:1502", common::PortZero::kAllowed, &address, &error));
  EXPECT_EQ(address.port, 1502);
  for (const char* bad : {"127.0.0.1", ":1502", "127.0.0.1:", "[::1]", "[::1]1502", "h:70000"}) {
    EXPECT_FALSE(common::ParseEndpoint(bad, common::PortZero::kAllowed, &address, &error)) << bad;
  }
}

}  // namespace
}  // namespace dravik::sim
