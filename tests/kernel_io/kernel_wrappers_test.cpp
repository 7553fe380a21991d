// The send, receive and flush wrappers: the exact service calls they make,
// the counts they trust and the messages they log.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kernel_io/kernel_io.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"

namespace dravik::testing {
namespace {

constexpr const char* kCaller = "L_Dravik";

class KernelWrappersTest : public ::testing::Test {
 protected:
  std::vector<LogLine> Critical(const std::string& message) const {
    return {{G_LOG_LEVEL_CRITICAL, message}};
  }
  LogCapture log_;
  FakeHost host_;
  std::array<std::uint8_t, 8> buffer_{};
};

TEST_F(KernelWrappersTest, SendFormsBuildOrPassTheirSegments) {
  ByteVector request = Bytes("01 02 03");
  host_.ctx()->request.resize(&host_.ctx()->request, 3, 1);
  std::copy(request.begin(), request.end(), host_.ctx()->request.data);
  host_.ctx()->request.size = 3;
  EXPECT_EQ(KernelSend(host_.ctx(), 9, kCaller), 0);

  const ByteVector data = Bytes("AA BB");
  EXPECT_EQ(KernelSend(host_.ctx(), data.data(), 2, -1, kCaller), 0);

  ByteVector x = Bytes("10");
  ByteVector y = Bytes("20 30");
  Segment vector[] = {{x.data(), 1, 5}, {y.data(), 2, 7}};
  EXPECT_EQ(KernelSend(host_.ctx(), vector, 2, 4, kCaller), 0);

  ASSERT_EQ(host_.sends().size(), 3U);
  const SentFrame& first = host_.sends()[0];
  EXPECT_EQ(first.segment_count, 1);
  EXPECT_EQ(first.segments[0].data, host_.ctx()->request.data);
  EXPECT_EQ(first.segments[0].length, 3U);
  EXPECT_EQ(first.segments[0].reserved, 0U);
  EXPECT_EQ(first.answer_size, 9);
  EXPECT_EQ(host_.sends()[1].bytes, data);
  EXPECT_EQ(host_.sends()[1].segments[0].reserved, 0U);
  EXPECT_EQ(host_.sends()[1].answer_size, -1);
  const SentFrame& third = host_.sends()[2];
  EXPECT_EQ(third.segment_count, 2);
  EXPECT_EQ(third.segments[1].reserved, 7U);  // passed through unchanged
  EXPECT_EQ(third.bytes, Bytes("10 20 30"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(KernelWrappersTest, SendFailureIsLoggedOnceAndReturned) {
  for (const std::int32_t value : {-1, 5, 1000}) {
    log_.Clear();
    host_.send_result = value;
    EXPECT_EQ(KernelSend(host_.ctx(), buffer_.data(), 1, 3, "Caller"), value);
    EXPECT_EQ(log_.lines(), Critical("Caller:KernelSend: vrx5_kernel_send return error (" +
                                     std::to_string(value) + ")"));
  }
}

TEST_F(KernelWrappersTest, KernelRecvUsesModeOneAndTheCallersCount) {
  host_.QueueAnswer(Bytes("01 02"));
  std::int32_t received = 1234;
  EXPECT_EQ(KernelRecv(host_.ctx(), buffer_.data(), 8, &received, kCaller), 0);
  EXPECT_EQ(received, 2);
  ASSERT_EQ(host_.recvs().size(), 1U);
  EXPECT_EQ(host_.recvs()[0].mode, 1);
  EXPECT_EQ(host_.recvs()[0].max, 8);
  EXPECT_EQ(host_.recvs()[0].got_preset, 1234);

  host_.QueueStep(RecvStep::HostError(-6));
  EXPECT_EQ(KernelRecv(host_.ctx(), buffer_.data(), 8, &received, kCaller), -6);
  EXPECT_EQ(log_.lines(), Critical("L_Dravik:KernelRecv: vrx5_kernel_recv return error (-6)"));
}

struct ReceiveN1Case {
  const char* name;
  RecvStep step;
  std::int32_t size;
  std::int32_t status;
  const char* message;  // null: none
};

TEST_F(KernelWrappersTest, ReceiveN1WantsExactlyTheSize) {
  const ReceiveN1Case cases[] = {
      {"all", RecvStep::Data(Bytes("01 02 03 04")), 4, 0, nullptr},
      {"short", RecvStep::Data(Bytes("01 02 03")), 4, 11,
       "L_Dravik:WYN6_ReceiveN1: received only 3/4"},
      {"untouched", RecvStep::Untouched(), 4, 11, "L_Dravik:WYN6_ReceiveN1: received only -1/4"},
      {"too many", RecvStep::Count(6, Bytes("01 02 03 04")), 4, 11,
       "L_Dravik:WYN6_ReceiveN1: received only 6/4"},
      {"host error despite count", RecvStep::HostError(-3, Bytes("01 02 03 04")), 4, -3,
       "L_Dravik:KernelRecv: vrx5_kernel_recv return error (-3)"},
      {"zero of zero", RecvStep::Silence(), 0, 0, nullptr},
      {"negative size left alone", RecvStep::Untouched(), -1, 11,
       "L_Dravik:WYN6_ReceiveN1: received only -1/-1"},
  };
  for (const ReceiveN1Case& c : cases) {
    host_.ClearRecords();
    log_.Clear();
    host_.QueueStep(c.step);
    EXPECT_EQ(WYN6_ReceiveN1(host_.ctx(), buffer_.data(), c.size, kCaller), c.status) << c.name;
    ASSERT_EQ(host_.recvs().size(), 1U);
    EXPECT_EQ(host_.recvs()[0].mode, 1) << c.name;
    EXPECT_EQ(host_.recvs()[0].got_preset, -1) << c.name;
    EXPECT_EQ(log_.lines(), c.message ? Critical(c.message) : std::vector<LogLine>{}) << c.name;
  }
}

TEST_F(KernelWrappersTest, ReceiveN1ResponseFormUsesTheResponseBuffer) {
  MemoryManager& response = host_.ctx()->response;
  response.size = 3;
  host_.QueueAnswer(Bytes("07 08 09"));
  EXPECT_EQ(WYN6_ReceiveN1(host_.ctx(), kCaller), 0);
  EXPECT_EQ(FakeHost::Contents(response, 3), Bytes("07 08 09"));
  EXPECT_EQ(host_.recvs()[0].max, 3);
}

struct Receive1Case {
  const char* name;
  RecvStep step;
  std::int32_t status;
  std::int32_t stored;
  const char* message;
};

TEST_F(KernelWrappersTest, Receive1WantsOneByteAndStoresTheCountAlways) {
  const Receive1Case cases[] = {
      {"some", RecvStep::Data(Bytes("01 02")), 0, 2, nullptr},
      {"none", RecvStep::Silence(), 11, 0, "WYN6_Receive1: No received (received=0)"},
      {"untouched", RecvStep::Untouched(), 11, -1, "WYN6_Receive1: No received (received=-1)"},
      {"more than asked", RecvStep::Count(9, Bytes("01")), 11, 9,
       "WYN6_Receive1: No received (received=9)"},
      {"host error", RecvStep::HostError(-8, Bytes("01")), -8, 1,
       "L_Dravik:KernelRecv: vrx5_kernel_recv return error (-8)"},
  };
  for (const Receive1Case& c : cases) {
    for (const bool with_pointer : {true, false}) {
      host_.ClearRecords();
      log_.Clear();
      host_.QueueStep(c.step);
      std::int32_t received = 555;
      EXPECT_EQ(WYN6_Receive1(host_.ctx(), buffer_.data(), 8, with_pointer ? &received : nullptr,
                              kCaller),
                c.status)
          << c.name;
      EXPECT_EQ(received, with_pointer ? c.stored : 555) << c.name;
      EXPECT_EQ(host_.recvs()[0].mode, 0);
      EXPECT_EQ(host_.recvs()[0].got_preset, -1);
      EXPECT_EQ(log_.lines(), c.message ? Critical(c.message) : std::vector<LogLine>{}) << c.name;
    }
  }
}

TEST_F(KernelWrappersTest, ReceiveStoresTheMagnitudeOfTheCount) {
  MemoryManager& response = host_.ctx()->response;
  struct Case {
    RecvStep step;
    std::int32_t status;
    std::int32_t count;
    const char* message;
  };
  const Case cases[] = {
      {RecvStep::Data(Bytes("01 02 03")), 0, 3, nullptr},
      {RecvStep::Count(-3), 11, 3, "WYN6_Receive: No received (received=-3)"},
      {RecvStep::Untouched(), 11, 0, "WYN6_Receive: No received (received=0)"},
      {RecvStep::Count(20), 11, 20, "WYN6_Receive: No received (received=20)"},
      {RecvStep::HostError(-2, Bytes("01")), -2, 1,
       "L_Dravik:KernelRecv: vrx5_kernel_recv return error (-2)"},
      {RecvStep::Count(-2147483647 - 1), 11, 2147483647,
       "WYN6_Receive: No received (received=-2147483648)"},
  };
  for (const Case& c : cases) {
    host_.ClearRecords();
    log_.Clear();
    response.size = 8;
    response.count = -100;
    host_.QueueStep(c.step);
    EXPECT_EQ(WYN6_Receive(host_.ctx(), kCaller), c.status) << c.count;
    EXPECT_EQ(response.count, c.count);
    EXPECT_EQ(host_.recvs()[0].mode, 0);
    EXPECT_EQ(host_.recvs()[0].max, 8);
    EXPECT_EQ(host_.recvs()[0].got_preset, 0);
    EXPECT_EQ(log_.lines(), c.message ? Critical(c.message) : std::vector<LogLine>{}) << c.count;
  }
}

TEST_F(KernelWrappersTest, FlushPassesMinusOne) {
  EXPECT_EQ(KernelFlush(host_.ctx(), kCaller), 0);
  host_.flush_result = 9;
  EXPECT_EQ(KernelFlush(host_.ctx(), kCaller), 9);
  EXPECT_EQ(host_.flushes(), (std::vector<std::int32_t>{-1, -1}));
  EXPECT_EQ(log_.lines(), Critical("L_Dravik:KernelFlush: vrx5_kernel_flush return error (9)"));
}

}  // namespace
}  // namespace dravik::testing
