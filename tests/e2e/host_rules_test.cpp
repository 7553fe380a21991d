// The integrator's guide's figures, against dravik-sim with the project's
// own host (the host library), which follows the guide's rules for recv and
// send:
// - a CRC-framed exception answer costs x03, x04 and x14 one receive
//   timeout and x15 and x64 two (measured here as at least that long: the
//   upper bound is the receive count, tests/commands/host_waits_test.cpp);
// - a late answer that has landed before the next send is drained and the
//   next call gets its own answer; one that lands while the next request is
//   in flight is that call's answer (16), and the call after is right again;
// - a transit receive that fails on the header leaves the rest of its answer
//   on the line, and the next command, drained, is right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "hostlib/host_status.h"
#include "tests/e2e/e2e_support.h"

namespace dravik::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(HostRules, CrcExceptionAnswersWaitOneOrTwoReceiveTimeouts) {
  SimProcess sim({"--fault", "exception:2"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  host::ChannelConfig config = TcpChannel(sim.port(), "1");
  constexpr int kTimeoutMs = 300;
  config.transport.timeout_ms = kTimeoutMs;
  auto channel = OpenChannel(config);
  ASSERT_NE(channel, nullptr);
  const host::EntryPoints& api = module->api();
  DeviceContext* ctx = channel->ctx();
  const struct {
    const char* name;
    int timeouts;
    std::function<std::int32_t()> call;
  } cases[] = {
      {"x03", 1, [&] { return api.x03(ctx, 16, 2); }},
      {"x04", 1, [&] { return api.x04(ctx, 0, 2); }},
      {"x14", 1, [&] { return api.x14(ctx, 1, 0, 2, 2); }},
      {"x15", 2,
       [&] {
         channel->SetRequest(Bytes("00 01 00 02"), 1, 4);
         return api.x15(ctx, 3, 7);
       }},
      {"x64", 2,
       [&] {
         channel->SetRequest(Bytes("AA BB CC DD"), 1, 4);
         return api.x64(ctx, 0x10, 2, 0x0102);
       }},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), 16) << c.name << ": " << channel->last_error();
    const std::int64_t ms = ElapsedMs(start);
    channel->EndCall(16);
    EXPECT_GE(ms, c.timeouts * kTimeoutMs) << c.name;
    RecordProperty(std::string(c.name) + "_ms", static_cast<int>(ms));
    std::printf("%s: CRC-framed exception answer after %lld ms (receive timeout %d ms)\n", c.name,
                static_cast<long long>(ms), kTimeoutMs);
  }
}

// A serial line cannot be opened anew, so the drain before every send is
// all that keeps a late answer from the next request.
TEST(HostRules, LateAnswersOnALineThatIsOnlyDrained) {
  for (const char* protocol : {"5", "1"}) {
    SCOPED_TRACE(std::string("protocol ") + protocol);
    SimProcess sim({"--pty", "--control", "--holding", "16=0x1234,0x5678"}, false);
    ASSERT_TRUE(sim.started()) << sim.Log();
    const std::string path = sim.WaitLine("pty ");
    ASSERT_FALSE(path.empty()) << sim.Log();
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    host::ChannelConfig config = SerialChannel(path, protocol);
    // Wide windows: the first call ends at 600 ms, the second waits from
    // then to 1200 ms, and a late answer comes at 900 ms.
    config.transport.timeout_ms = 600;
    auto channel = OpenChannel(config);
    ASSERT_NE(channel, nullptr);
    const host::EntryPoints& api = module->api();
    DeviceContext* ctx = channel->ctx();
    const auto x03 = [&] {
      const std::int32_t status = api.x03(ctx, 16, 2);
      channel->EndCall(status);
      return status;
    };

    // The answer lands before the next send: drained, the next call is right.
    ASSERT_EQ(sim.Command("fault delay:900,count=1"), "ok");
    EXPECT_EQ(x03(), host::kReceiveTimeout);
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(x03(), 0) << channel->last_error();
    EXPECT_EQ(Hex(ResultOf(*channel)), "12 34 56 78");

    // The answer lands while the next request is in flight: that request
    // takes it (16), and the one after is right again.
    ASSERT_EQ(sim.Command("fault delay:900,count=1"), "ok");
    EXPECT_EQ(x03(), host::kReceiveTimeout);
    EXPECT_EQ(x03(), 16) << channel->last_error();
    EXPECT_EQ(x03(), 0) << channel->last_error();
    EXPECT_EQ(Hex(ResultOf(*channel)), "12 34 56 78");
  }
}

TEST(HostRules, ATransitReceiveThatFailsOnItsHeaderLeavesTheRestOnTheLine) {
  for (const char* protocol : {"5", "1"}) {
    SCOPED_TRACE(std::string("protocol ") + protocol);
    SimProcess sim({"--pty", "--fault", "bad-tid,fn=0x41,count=1", "--holding", "16=0x1234,0x5678"},
                   false);
    ASSERT_TRUE(sim.started()) << sim.Log();
    const std::string path = sim.WaitLine("pty ");
    ASSERT_FALSE(path.empty()) << sim.Log();
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    auto channel = OpenChannel(SerialChannel(path, protocol));
    ASSERT_NE(channel, nullptr);
    const host::EntryPoints& api = module->api();
    ByteVector answer;
    EXPECT_EQ(TransitRequest(api, *channel, Bytes("49 44 3F"), 16, &answer), 16);
    const std::uint64_t dropped_before = channel->transport()->dropped();
    channel->EndExchange();
    const std::int32_t status = api.x03(channel->ctx(), 16, 2);
    EXPECT_EQ(status, 0) << channel->last_error();
    EXPECT_EQ(Hex(ResultOf(*channel)), "12 34 56 78");
    // What the failed receive left was dropped before the command went out.
    EXPECT_GT(channel->transport()->dropped(), dropped_before);
  }
}

}  // namespace
}  // namespace dravik::testing
