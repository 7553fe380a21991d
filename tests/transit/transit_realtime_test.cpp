// Linked with the real clock: the pause after a busy answer really lasts a
// second.
#include <gtest/gtest.h>

#include <chrono>

#include "dravik.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/transit/transit_device.h"

namespace dravik::testing {
namespace {

TEST(TransitRealTime, BusyRetryWaitsOneSecond) {
  LogCapture log;
  FakeHost host;
  TransitDevice device(host, 1);
  host.SetProtocolSetting("protocol", "1");
  host.SetProtocolSetting("attempts", "2");
  host.SetPortSetting("bandwidth", "19200");
  ASSERT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
  // With two attempts allowed, the first send meets the busy exception 6 and the second a normal
  // answer, so the call succeeds after two frames and one pause.
  device.Exception(6).Answer(Bytes("00 00"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VRX5_TransitSend(host.ctx(), nullptr, 0), 0);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(host.sends().size(), 2U);
  EXPECT_GE(elapsed.count(), 1.0);
  // The lower bound proves the pause took place; the upper one leaves two seconds for a slow
  // machine. Opening the channel is not timed.
  EXPECT_LT(elapsed.count(), 3.0);
  EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);
}

}  // namespace
}  // namespace dravik::testing
