// A host with an open transit channel and a device behind it, for the tests
// of the transit entry points.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dravik.h"
#include "host/transaction_counter.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/transit/transit_device.h"
#include "transit/transit_data.h"

namespace dravik::testing {

class TransitTest : public ::testing::Test {
 protected:
  explicit TransitTest(std::int32_t protocol = 1) : device_(host_, protocol) {
    FakeClock::Reset();
    ResetTransactionCounter();
    host_.SetProtocolSetting("protocol", std::to_string(protocol).c_str());
    host_.SetProtocolSetting("attempts", "3");
    host_.SetPortSetting("bandwidth", "9600");
  }
  ~TransitTest() override { VRX5_TransitCloseSelf(host_.ctx()); }

  void SetUp() override { ASSERT_EQ(VRX5_TransitOpenSelf(host_.ctx()), 0); }

  TransitData& td() { return *static_cast<TransitData*>(host_.channel().transit); }

  // A recognisable state, to show that a refused call leaves it alone.
  void FillTransitData() {
    TransitData& data = td();
    data.buf.fill(0xA5);
    data.pos = 3;
    data.filled = 4;
    data.begin_timeout = 1.5;
    data.bytes_timeout = 0.25;
    data.awaiting = 0;
  }
  bool TransitDataIs(const TransitData& expected) {
    const TransitData& now = td();
    return now.buf == expected.buf && now.pos == expected.pos && now.filled == expected.filled &&
           now.begin_timeout == expected.begin_timeout &&
           now.bytes_timeout == expected.bytes_timeout && now.awaiting == expected.awaiting;
  }

  std::int32_t protocol() const { return device_.protocol(); }

  LogCapture log_;
  FakeHost host_;
  TransitDevice device_;
};

}  // namespace dravik::testing
