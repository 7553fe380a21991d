// A channel's line over its life: no device there, a device that restarts
// on the same port, and several channels on their own threads against one
// device.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "hostlib/host_status.h"
#include "tests/e2e/e2e_support.h"
#include "tests/hostlib/loopback_peer.h"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

TEST(HostErrors, NoDeviceIsConnectFailed) {
  const RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(port, 0);
  const CliRun run = RunDravik(
      {"read-holding", "--tcp", "127.0.0.1:" + std::to_string(port), "--framing", "5", "--json"});
  EXPECT_EQ(run.exit_code, 4) << run.output;
  const JsonLines lines(run.output, kMixedOutput);
  EXPECT_EQ(IntMember(lines.at(0), "status"), host::kConnectFailed) << run.output;
  EXPECT_NE(StringMember(lines.at(0), "error").find("Connection refused"), std::string::npos)
      << run.output;

  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  auto channel = OpenChannel(TcpChannel(port, "1"));
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(module->api().x03(channel->ctx(), 0, 1), host::kConnectFailed);
  EXPECT_TRUE(ResultOf(*channel).empty());
  ByteVector answer;
  EXPECT_EQ(TransitRequest(module->api(), *channel, Bytes("01"), 4, &answer), host::kConnectFailed);
}

TEST(Reconnect, AfterTheSimulatorRestartsOnTheSamePort) {
  auto sim = std::make_unique<SimProcess>();
  ASSERT_TRUE(sim->started());
  const std::uint16_t port = sim->port();
  const std::vector<std::string> same_port = {"--listen", "127.0.0.1:" + std::to_string(port)};
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  auto channel = OpenChannel(TcpChannel(port, "1"));
  ASSERT_NE(channel, nullptr);
  const auto& api = module->api();
  ASSERT_EQ(api.x03(channel->ctx(), 5, 1), 0) << channel->last_error();
  EXPECT_EQ(ResultOf(*channel), Bytes("00 05"));

  // Restarted between two polls: the next poll finds the old connection
  // closed and goes out on a new one, without a failed poll.
  sim.reset();
  sim = std::make_unique<SimProcess>(same_port, false);
  ASSERT_EQ(sim->WaitLine("listening on 127.0.0.1:"), std::to_string(port)) << sim->Log();
  std::this_thread::sleep_for(60ms);
  ASSERT_EQ(api.x03(channel->ctx(), 6, 1), 0) << channel->last_error();
  EXPECT_EQ(ResultOf(*channel), Bytes("00 06"));
  EXPECT_EQ(channel->transport()->opens(), 2);

  // Gone: connect failed, and the poll after its return succeeds.
  sim.reset();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(api.x03(channel->ctx(), 7, 1), host::kConnectFailed);
  sim = std::make_unique<SimProcess>(same_port, false);
  ASSERT_EQ(sim->WaitLine("listening on 127.0.0.1:"), std::to_string(port)) << sim->Log();
  ASSERT_EQ(api.x04(channel->ctx(), 7, 1), 0) << channel->last_error();
  EXPECT_EQ(ResultOf(*channel), Bytes("FF F8"));
  EXPECT_EQ(channel->transport()->opens(), 3);
}

// Channels share the module and its transaction counter only: every
// request of every channel carries its own identifier, and every answer
// goes back to the channel that asked.
TEST(Threads, ChannelsAgainstOneSimulatorDrawUniqueTransactionIds) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started());
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  const auto& api = module->api();
  constexpr int kChannels = 4;
  constexpr int kCalls = 60;
  std::vector<std::unique_ptr<host::Channel>> channels;
  std::mutex ids_mutex;
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(OpenChannel(TcpChannel(sim.port(), i % 2 == 0 ? "5" : "1")));
    ASSERT_NE(channels.back(), nullptr);
    channels.back()->set_trace_hook([&](const host::TraceEvent& event) {
      if (event.direction == host::TraceEvent::Direction::kSent && event.bytes.size() >= 2) {
        const std::lock_guard<std::mutex> lock(ids_mutex);
        ids.push_back(static_cast<std::uint16_t>(event.bytes[0] << 8 | event.bytes[1]));
      }
    });
  }
  std::vector<int> good(kChannels, 0);
  std::vector<std::thread> threads;
  threads.reserve(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&, i] {
      host::Channel& channel = *channels[static_cast<std::size_t>(i)];
      for (int n = 0; n < kCalls; ++n) {
        const auto start = static_cast<std::uint32_t>(1000 * i + n);
        const bool input = n % 3 == 1;
        const std::int32_t status =
            input ? api.x04(channel.ctx(), start, 1) : api.x03(channel.ctx(), start, 1);
        channel.EndExchange();
        const std::uint32_t value = input ? 0xFFFF - start : start;
        if (status == 0 &&
            ResultOf(channel) == ByteVector{static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value & 0xFF)}) {
          ++good[static_cast<std::size_t>(i)];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(good[static_cast<std::size_t>(i)], kCalls) << "channel " << i;
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kChannels * kCalls));
  const std::set<std::uint16_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size()) << "a transaction identifier was drawn twice";
  EXPECT_EQ(RequestsSeen(sim, 3) + RequestsSeen(sim, 4), kChannels * kCalls);
}

}  // namespace
}  // namespace dravik::testing
