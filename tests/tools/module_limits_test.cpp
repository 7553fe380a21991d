// The command line refuses by the module's own limits: at every boundary
// the real module takes what the command line lets through and refuses (3,
// before sending) what it refuses. The channel points at a loopback port
// that refuses connections, so a call that passes the module's checks ends in a connect failure
// (101) rather than in 3.
#include "tools/module_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dravik.h"
#include "hostlib/channel.h"
#include "hostlib/host_status.h"
#include "hostlib/module.h"
#include "tests/hostlib/loopback_peer.h"

namespace dravik::cli {
namespace {

class ModuleLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = host::Module::Load(DRAVIK_MODULE_PATH, &error);
    ASSERT_NE(module_, nullptr) << error;
    host::ChannelConfig config;
    config.transport.kind = host::TransportConfig::Kind::kTcp;
    config.transport.host = "127.0.0.1";
    config.transport.port = refusing_.port();
    config.transport.connect_timeout_ms = 500;
    config.params["protocol"] = '1';
    config.protocol_settings["protocol"] = "1";
    config.port_settings["bandwidth"] = "9600";
    channel_ = host::Channel::Create(config, &error);
    ASSERT_NE(channel_, nullptr) << error;
  }

  // Whether the module let the call through to the line.
  static bool Passed(std::int32_t status) {
    EXPECT_TRUE(status == DRAVIK_E_ARGS || status == host::kConnectFailed) << status;
    return status == host::kConnectFailed;
  }

  // Held for the fixture's life, so that the port stays closed.
  dravik::testing::RefusingPort refusing_;
  std::unique_ptr<host::Module> module_;
  std::unique_ptr<host::Channel> channel_;
};

TEST_F(ModuleLimits, RegisterReads) {
  const auto& api = module_->api();
  const struct {
    std::uint32_t start, count;
  } cases[] = {{0, limits::kMaxRegisters},
               {0, limits::kMaxRegisters + 1},
               {65534, 1},
               {65535, 1},
               {65500, 35},
               {65500, 36},
               {limits::kMaxRegisterEnd - 125, 125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    const bool cli = limits::CheckRegisterRange("--start", c.start, "-q", c.count).empty();
    EXPECT_EQ(Passed(api.x03(channel_->ctx(), c.start, c.count)), cli);
    EXPECT_EQ(Passed(api.x04(channel_->ctx(), c.start, c.count)), cli);
  }
}

TEST_F(ModuleLimits, FileRecordReads) {
  const auto& api = module_->api();
  const struct {
    std::uint32_t file, first, records, length;
    bool cli;  // what the command line's checks say
  } cases[] = {
      {1, 0, 1, 124, true},
      {1, 0, 1, 125, false},  // 2 x 1 x 126 = 252 answer bytes
      {1, 0, limits::kMaxReadRecords, 0, true},
      {1, 0, limits::kMaxReadRecords + 1, 0, false},
      {1, limits::kMaxFirstRecord, 1, 1, true},
      {1, limits::kMaxFirstRecord + 1, 1, 1, false},
      {0, 0, 1, 1, false},
      {65535, 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " x " + std::to_string(c.length));
    const bool within = 2ULL * c.records * (c.length + 1) <= limits::kMaxFileBytes &&
                        c.records <= limits::kMaxReadRecords && c.file >= 1 &&
                        c.first <= limits::kMaxFirstRecord;
    EXPECT_EQ(within, c.cli);
    EXPECT_EQ(Passed(api.x14(channel_->ctx(), c.file, c.first, c.records, c.length)), c.cli);
  }
}

TEST_F(ModuleLimits, FileRecordWrites) {
  const auto& api = module_->api();
  const struct {
    std::int32_t records, size;  // bytes a record
  } cases[] = {{1, 244}, {1, 246}, {35, 0}, {36, 0}, {2, 118}, {2, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " x " + std::to_string(c.size));
    const bool cli = static_cast<std::size_t>(c.records) * (7 + c.size) <= limits::kMaxFileBytes;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(c.records * c.size), 0x11);
    channel_->SetRequest(data, c.records, c.size);
    EXPECT_EQ(Passed(api.x15(channel_->ctx(), 1, 0)), cli);
  }
}

TEST_F(ModuleLimits, TransitWrites) {
  const auto& api = module_->api();
  ASSERT_EQ(api.VRX5_TransitOpenSelf(channel_->ctx()), 0);
  for (const bool setup : {true, false}) {
    const std::size_t most = limits::MaxTransitData(true, setup);
    for (const std::size_t size : {most, most + 1}) {
      SCOPED_TRACE(std::to_string(size) + (setup ? " with set-up" : " without"));
      std::vector<std::uint8_t> data(size, 0x55);
      Segment segment{data.data(), static_cast<std::uint32_t>(size), setup ? 0U : 1U};
      EXPECT_EQ(Passed(api.VRX5_TransitSend(channel_->ctx(), &segment, 1)), size == most);
    }
  }
  // Every bit rate of the table is taken, and one beside it is not.
  for (const std::uint32_t rate : {9601U, limits::kLineBitRates.front(), 14400U}) {
    host::ChannelConfig config = channel_->config();
    config.port_settings["bandwidth"] = std::to_string(rate);
    std::string error;
    auto channel = host::Channel::Create(config, &error);
    ASSERT_NE(channel, nullptr) << error;
    ASSERT_EQ(api.VRX5_TransitOpenSelf(channel->ctx()), 0);
    std::uint8_t byte = 0x55;
    Segment segment{&byte, 1, 0};
    const bool table = std::find(limits::kLineBitRates.begin(), limits::kLineBitRates.end(),
                                 rate) != limits::kLineBitRates.end();
    EXPECT_EQ(Passed(api.VRX5_TransitSend(channel->ctx(), &segment, 1)), table) << rate;
    api.VRX5_TransitCloseSelf(channel->ctx());
  }
  api.VRX5_TransitCloseSelf(channel_->ctx());
}

}  // namespace
}  // namespace dravik::cli
