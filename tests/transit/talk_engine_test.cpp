// The talk engine against a scripted device: request frames, the answer
// checks in their order, and the two retry counters.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "host/transaction_counter.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/transit/transit_device.h"
#include "transit/talk_engine.h"

namespace dravik::testing {
namespace {

constexpr const char* kAgain = "L_Dravik:L_DRAVIK_TalkBase: Attempt talk one more";
constexpr const char* kTooBig = "L_Dravik:CreateModBusADU: Request too big";

class TalkEngineTest : public ::testing::TestWithParam<std::int32_t> {
 protected:
  TalkEngineTest() {
    FakeClock::Reset();
    ResetTransactionCounter();
  }

  TalkParams Params(std::int32_t attempts = 1, std::int32_t busy = 1) const {
    return TalkParams{0, protocol(), attempts, busy};
  }
  std::int32_t protocol() const { return GetParam(); }
  bool crc() const { return protocol() != 5; }

  // A vector exchange with function 0x43 and a 2-byte answer.
  TalkResult Write(const TalkParams& params, const ByteVector& data = Bytes("01 02")) {
    ByteVector copy = data;
    const Segment request{copy.data(), static_cast<std::uint32_t>(copy.size()), 0};
    const Segment answer{ack_.data(), static_cast<std::uint32_t>(ack_.size()), 0};
    return TalkVector(host_.ctx(), &params, kTransitWrite, &request, 1, &answer, 1);
  }
  // A buffer exchange with function 0x41.
  TalkResult Poll(const TalkParams& params, std::int32_t capacity = 16) {
    return TalkBuffer(host_.ctx(), &params, kTransitPoll, nullptr, 0, body_.data(), capacity,
                      &body_length_);
  }

  int CountLevel(GLogLevelFlags level) const {
    int n = 0;
    for (const LogLine& line : log_.lines()) {
      n += line.level == level ? 1 : 0;
    }
    return n;
  }

  LogCapture log_;
  FakeHost host_;
  TransitDevice device_{host_, GetParam()};
  std::array<std::uint8_t, 2> ack_{};
  std::array<std::uint8_t, 64> body_{};
  std::int32_t body_length_ = 99;
};

INSTANTIATE_TEST_SUITE_P(Framings, TalkEngineTest, ::testing::Values(1, 5),
                         [](const auto& instance) {
                           return "protocol" + std::to_string(instance.param);
                         });

// Cases that only the CRC framing has.
class TalkEngineCrcTest : public TalkEngineTest {};
INSTANTIATE_TEST_SUITE_P(CrcFraming, TalkEngineCrcTest, ::testing::Values(1, 3));

TEST_P(TalkEngineTest, FramesTheRequestByteForByte) {
  for (int i = 0; i < 5; ++i) {
    DrawTransactionId();
  }
  device_.Answer(Bytes("AA BB"));
  const TalkResult result = Write(Params());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.exception_code, 0);
  ASSERT_EQ(host_.sends().size(), 1U);
  const SentFrame& sent = host_.sends()[0];
  EXPECT_EQ(Hex(sent.bytes),
            crc() ? "00 05 00 00 00 07 00 00 43 01 02 66 C6" : "00 05 00 00 00 04 00 43 01 02");
  EXPECT_EQ(sent.segment_count, 1);
  EXPECT_EQ(sent.segments[0].reserved, 0U);
  EXPECT_EQ(sent.answer_size, crc() ? 13 : 10);
  EXPECT_EQ(Hex(ByteVector(ack_.begin(), ack_.end())), "AA BB");
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

TEST_P(TalkEngineTest, RequestOf256BytesIsSentAndOf257Refused) {
  const std::size_t fits = crc() ? 245 : 248;
  device_.Answer(Bytes("00 00"));
  EXPECT_EQ(Write(Params(), ByteVector(fits, 0x5A)).status, 0);
  ASSERT_EQ(host_.sends().size(), 1U);
  EXPECT_EQ(host_.sends()[0].bytes.size(), 256U);
  EXPECT_EQ(host_.sends()[0].bytes[4], 0x00);
  EXPECT_EQ(host_.sends()[0].bytes[5], 250);  // N + 5 or N + 2

  host_.ClearRecords();
  const std::uint16_t before = PeekTransactionId();
  const TalkResult refused = Write(Params(3), ByteVector(fits + 1, 0x5A));
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.exception_code, -1);
  EXPECT_TRUE(host_.sends().empty());
  EXPECT_TRUE(host_.recvs().empty());
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, kTooBig), 3);
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_DEBUG, kAgain), 2);
  EXPECT_EQ(static_cast<std::uint16_t>(PeekTransactionId() - before), 3);
}

TEST_P(TalkEngineTest, CountersOfOneOrLessTryOnce) {
  for (const std::int32_t attempts : {1, 0, -5}) {
    host_.ClearRecords();
    log_.Clear();
    const TalkResult result = Write(Params(attempts, attempts));  // the device stays silent
    EXPECT_EQ(result.status, 11) << attempts;
    EXPECT_EQ(result.exception_code, -1);
    EXPECT_EQ(host_.sends().size(), 1U) << attempts;
    EXPECT_EQ(log_.Count(kAgain), 0);
    EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik:WYN6_ReceiveN1: received only 0/7"), 1);
  }
}

TEST_P(TalkEngineTest, BusyDeviceUsesOnlyBusyTriesWithOneSecondPauses) {
  device_.Exception(6).Exception(6).Exception(6).Answer(Bytes("00 00"));
  const TalkResult result = Write(Params(1, 3));
  EXPECT_EQ(result.status, 15);
  EXPECT_EQ(result.exception_code, 6);
  ASSERT_EQ(device_.requests().size(), 3U);
  EXPECT_NE(device_.requests()[0].tid, device_.requests()[1].tid);
  EXPECT_EQ(FakeClock::Pauses(), (std::vector<std::uint64_t>{1000000, 1000000}));
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_DEBUG, kAgain), 2);
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_WARNING,
                       "L_Dravik:ReceiveMsg: Device answer exception '0x6' ('SLAVE DEVICE BUSY')"),
            3);
  // The pause comes between the answer and the next send.
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[1].message, kAgain);
}

TEST_P(TalkEngineTest, BusyThenAnswerSucceeds) {
  device_.Exception(6).Answer(Bytes("12 34"));
  const TalkResult result = Write(Params(1, 2));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.exception_code, 0);
  EXPECT_EQ(FakeClock::Pauses(), std::vector<std::uint64_t>{1000000});
}

TEST_P(TalkEngineTest, HeldBusyCodeMakesTheSendAfterASendErrorWaitAgain) {
  device_.Exception(6).SendFails(-9).Answer(Bytes("00 00"));
  const TalkResult result = Write(Params(2, 2));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(host_.sends().size(), 3U);
  EXPECT_EQ(FakeClock::Pauses(), (std::vector<std::uint64_t>{1000000, 1000000}));
  EXPECT_EQ(
      log_.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik:KernelSend: vrx5_kernel_send return error (-9)"),
      1);
}

TEST_P(TalkEngineTest, SendErrorOnTheLastTryReturnsTheHeldCode) {
  device_.Exception(6).SendFails(-9);
  const TalkResult result = Write(Params(1, 2));
  EXPECT_EQ(result.status, -9);
  EXPECT_EQ(result.exception_code, 6);
}

struct ExceptionCase {
  std::uint8_t code;
  GLogLevelFlags level;
  const char* message;
};

TEST_P(TalkEngineTest, OtherExceptionsEndTheCallAfterOneAnswer) {
  const ExceptionCase cases[] = {
      {2, G_LOG_LEVEL_CRITICAL,
       "L_Dravik:ReceiveMsg: Device answer exception '0x2' ('ILLEGAL DATA ADDRESS')"},
      {4, G_LOG_LEVEL_WARNING,
       "L_Dravik:ReceiveMsg: Device answer exception '0x4' ('SLAVE DEVICE FAILURE')"},
      {11, G_LOG_LEVEL_CRITICAL,
       "L_Dravik:ReceiveMsg: Device answer exception '0xB' ('GATEWAY TARGET DEVICE FAILED TO "
       "RESPOND')"},
      {0xC8, G_LOG_LEVEL_CRITICAL,
       "L_Dravik:ReceiveMsg: Device answer exception '0xC8' ('Unknown exception')"},
  };
  for (const ExceptionCase& c : cases) {
    host_.ClearRecords();
    log_.Clear();
    device_.Exception(c.code);
    const TalkResult result = Write(Params(5, 5));
    EXPECT_EQ(result.status, 15) << int{c.code};
    EXPECT_EQ(result.exception_code, c.code);
    EXPECT_EQ(host_.sends().size(), 1U);
    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{{c.level, c.message}})) << Describe(log_.lines());
  }
  EXPECT_TRUE(FakeClock::Pauses().empty());
}

TEST_P(TalkEngineCrcTest, OldTransactionIdentifierIsTheOnlyMismatchReported) {
  // Old identifier, protocol identifier 7 and unit 3: only the first counts.
  device_.Then([](FakeHost&, const TransitRequest& request) {
    ByteVector frame =
        TransitFrame(1, static_cast<std::uint16_t>(request.tid - 1), Bytes("43 00 00"), 3);
    frame[3] = 7;
    return std::optional<ByteVector>(frame);
  });
  for (int i = 0; i < 5; ++i) {
    DrawTransactionId();
  }
  const TalkResult result = Write(Params());
  EXPECT_EQ(result.status, 16);
  EXPECT_EQ(result.exception_code, -1);
  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{
                {G_LOG_LEVEL_CRITICAL,
                 "L_Dravik:ReceivePrefixHeader: Wrong transaction identifier (want 0x5; read "
                 "0x4)"}}))
      << Describe(log_.lines());
  EXPECT_EQ(host_.recvs().size(), 1U);  // the header only
}

TEST_P(TalkEngineTest, HeaderAddressAndFunctionChecks) {
  struct Case {
    std::size_t at;  // byte of the answer to change, for the CRC framing
    std::uint8_t value;
    const char* message;
  };
  const Case cases[] = {
      {2, 0x01, "L_Dravik:ReceivePrefixHeader: Wrong protocol identifier (want 0x0; read 0x100)"},
      {6, 0x09, "L_Dravik:ReceivePrefixHeader: Wrong unit identifier (want 0x0; read 0x9)"},
      {7, 0x02, "L_Dravik:ReceivePrefixHeader: Wrong device address (want 0x0; read 0x2)"},
      {8, 0x44, "L_Dravik:ReceivePrefixHeader: Wrong function code"},
  };
  for (const Case& c : cases) {
    if (!crc() && c.at == 7) {
      continue;  // no device address in the plain framing
    }
    // The plain framing has its function code one byte earlier.
    const std::size_t at = !crc() && c.at == 8 ? 7 : c.at;
    host_.ClearRecords();
    host_.DropPendingSteps();
    log_.Clear();
    device_.Then([this, at, &c](FakeHost&, const TransitRequest& request) {
      ByteVector frame = TransitFrame(protocol(), request.tid, Bytes("43 00 00"));
      frame[at] = c.value;
      return std::optional<ByteVector>(frame);
    });
    const TalkResult result = Write(Params());
    EXPECT_EQ(result.status, 16) << c.message;
    EXPECT_EQ(result.exception_code, -1);
    EXPECT_EQ(log_.lines(), (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, c.message}}))
        << Describe(log_.lines());
  }
}

TEST_P(TalkEngineTest, AddressAbove255NeverMatches) {
  device_.set_drop_stale(true);
  device_.Answer(Bytes("00 00")).Answer(Bytes("00 00"));
  TalkParams params = Params(2);
  params.address = 256;
  const TalkResult result = Write(params);
  EXPECT_EQ(result.status, 16);
  ASSERT_EQ(host_.sends().size(), 2U);
  EXPECT_EQ(host_.sends()[0].bytes[6], 0x00);  // only the low byte goes out
  EXPECT_EQ(
      log_.Count(G_LOG_LEVEL_CRITICAL,
                 "L_Dravik:ReceivePrefixHeader: Wrong unit identifier (want 0x100; read 0x0)"),
      2);
}

TEST_P(TalkEngineCrcTest, ExceptionWithWrongCrcReportsOnlyTheCrc) {
  // Code 2: the call ends at once although ordinary tries remain.
  device_.Corrupt(Bytes("02"), true);
  TalkResult result = Write(Params(3, 3));
  EXPECT_EQ(result.status, 14);
  EXPECT_EQ(result.exception_code, 2);
  EXPECT_EQ(host_.sends().size(), 1U);
  ASSERT_EQ(log_.lines().size(), 1U) << Describe(log_.lines());
  EXPECT_EQ(log_.lines()[0].message.rfind("L_Dravik:ReceiveSuffix: Wrong crc (want 0x", 0), 0U);

  // Code 6: a busy try is used.
  host_.ClearRecords();
  log_.Clear();
  device_.Corrupt(Bytes("06"), true).Answer(Bytes("00 00"));
  result = Write(Params(1, 2));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(host_.sends().size(), 2U);
  EXPECT_EQ(log_.Count("L_Dravik:ReceiveMsg: Device answer exception '0x6' ('SLAVE DEVICE BUSY')"),
            0);
}

TEST_P(TalkEngineCrcTest, CrcMismatchNamesBothValues) {
  device_.Then([](FakeHost&, const TransitRequest& request) {
    ByteVector frame = TransitFrame(1, request.tid, Bytes("43 AA BB"));
    frame[frame.size() - 2] = 0x34;
    frame[frame.size() - 1] = 0x12;
    return std::optional<ByteVector>(frame);
  });
  ByteVector good = TransitFrame(1, 0, Bytes("43 AA BB"));
  const unsigned want = good[good.size() - 2] | (good[good.size() - 1] << 8);
  EXPECT_EQ(Write(Params()).status, 14);
  char expected[96];
  ASSERT_GT(std::snprintf(expected, sizeof(expected),
                          "L_Dravik:ReceiveSuffix: Wrong crc (want 0x%X; read 0x1234)", want),
            0);
  EXPECT_TRUE(log_.Has(G_LOG_LEVEL_CRITICAL, expected)) << Describe(log_.lines());
}

TEST_P(TalkEngineTest, ExceptionCodeZeroIsANormalAnswer) {
  // Function code OR 0x80 and code byte 0, then the body.
  device_.Then([this](FakeHost&, const TransitRequest& request) {
    return std::optional<ByteVector>(TransitFrame(protocol(), request.tid, Bytes("C3 00 7E 7F")));
  });
  const TalkResult result = Write(Params());
  EXPECT_EQ(result.status, 0) << Describe(log_.lines());
  EXPECT_EQ(result.exception_code, 0);
  EXPECT_EQ(Hex(ByteVector(ack_.begin(), ack_.end())), "7E 7F");
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

TEST_P(TalkEngineTest, BufferModeTakesTheBodyLengthFromTheHeader) {
  device_.Answer(Bytes("10 20 30"));
  TalkResult result = Poll(Params());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(body_length_, 3);
  EXPECT_EQ(Hex(ByteVector(body_.begin(), body_.begin() + 3)), "10 20 30");
  ASSERT_EQ(host_.sends().size(), 1U);
  EXPECT_EQ(host_.sends()[0].answer_size, -1);
  EXPECT_EQ(Hex(host_.sends()[0].bytes),
            crc() ? Hex(TransitFrame(1, 0, Bytes("41"))) : "00 00 00 00 00 02 00 41");
}

TEST_P(TalkEngineTest, BufferModeEmptyBodyStillReadsTheSuffix) {
  device_.Then([this](FakeHost&, const TransitRequest& request) {
    ByteVector frame = TransitFrame(protocol(), request.tid, Bytes("41"));
    frame[5] = 0;  // length field 0: body length 0 in either framing
    if (crc()) {
      frame.resize(frame.size() - 2);
      frame = WithCrc(frame);
    }
    return std::optional<ByteVector>(frame);
  });
  const TalkResult result = Poll(Params());
  EXPECT_EQ(result.status, 0) << Describe(log_.lines());
  EXPECT_EQ(body_length_, 0);
  std::vector<std::int32_t> sizes;
  for (const RecvCall& call : host_.recvs()) {
    sizes.push_back(call.max);
    EXPECT_EQ(call.mode, 1);
    EXPECT_EQ(call.got_preset, -1);
  }
  EXPECT_EQ(sizes, crc() ? (std::vector<std::int32_t>{7, 1, 1, 0, 2})
                         : (std::vector<std::int32_t>{7, 1, 0}));
  EXPECT_EQ(host_.pending_steps(), 0U);
}

TEST_P(TalkEngineTest, BufferModeBodyTooBigIsRepeatedWhileTriesRemain) {
  // Nothing more of the big answer is read, so its rest is what the second
  // attempt finds instead of a header.
  device_.Answer(ByteVector(10, 0xEE)).Answer(Bytes("01"));
  const TalkResult result = Poll(Params(2), 4);
  EXPECT_EQ(result.status, 16);
  EXPECT_EQ(host_.sends().size(), 2U);
  EXPECT_EQ(body_length_, 0);
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik:ReceiveMsg: Answer too big"), 1);
  EXPECT_TRUE(log_.Has(G_LOG_LEVEL_CRITICAL,
                       "L_Dravik:ReceivePrefixHeader: Wrong transaction identifier (want 0x1; "
                       "read 0xEEEE)"))
      << Describe(log_.lines());
  EXPECT_EQ(body_[0], 0) << "nothing of the big body is written";
}

TEST_P(TalkEngineTest, VectorModeReadsBySegmentLengthsAndSkipsSegmentsWithoutData) {
  device_.Answer(Bytes("01 02 03"));
  std::array<std::uint8_t, 2> first{};
  std::array<std::uint8_t, 1> second{};
  const Segment answer[] = {{first.data(), 2, 0}, {nullptr, 5, 0}, {second.data(), 1, 0}};
  const TalkParams params = Params();
  const TalkResult result = TalkVector(host_.ctx(), &params, kTransitWrite, nullptr, 0, answer, 3);
  EXPECT_EQ(result.status, 0) << Describe(log_.lines());
  EXPECT_EQ(host_.sends()[0].answer_size, crc() ? 14 : 11);
  EXPECT_EQ(Hex(ByteVector(first.begin(), first.end())), "01 02");
  EXPECT_EQ(second[0], 0x03);
}

TEST_P(TalkEngineTest, VectorModeShortBodyFailsWithTheReceiveStatus) {
  device_.Then([this](FakeHost&, const TransitRequest& request) {
    ByteVector frame = TransitFrame(protocol(), request.tid, Bytes("43 01"));
    if (crc()) {
      frame.resize(frame.size() - 2);  // the body ends early and no CRC follows
    }
    return std::optional<ByteVector>(frame);
  });
  const TalkResult result = Write(Params());
  EXPECT_EQ(result.status, 11);
  EXPECT_EQ(result.exception_code, 0);
  EXPECT_TRUE(log_.Has(G_LOG_LEVEL_CRITICAL, "L_Dravik:WYN6_ReceiveN1: received only 1/2"))
      << Describe(log_.lines());
}

TEST_P(TalkEngineTest, HostReceiveErrorPassesThrough) {
  device_.Then([](FakeHost& host, const TransitRequest&) {
    host.QueueStep(RecvStep::HostError(-7));
    return std::optional<ByteVector>();
  });
  const TalkResult result = Write(Params());
  EXPECT_EQ(result.status, -7);
  EXPECT_TRUE(
      log_.Has(G_LOG_LEVEL_CRITICAL, "L_Dravik:KernelRecv: vrx5_kernel_recv return error (-7)"));
}

TEST_P(TalkEngineTest, LeftoverBytesAreReadAsTheNextAnswer) {
  // A wrong function code ends the first attempt with "01 02 ..." unread,
  // and the line already holds the answer to the second request: the second
  // attempt takes the leftovers for its header.
  device_.Then([this](FakeHost&, const TransitRequest& request) {
    ByteVector line = TransitFrame(protocol(), request.tid, Bytes("44 01 02"));
    const ByteVector next =
        TransitFrame(protocol(), static_cast<std::uint16_t>(request.tid + 1), Bytes("43 01 02"));
    line.insert(line.end(), next.begin(), next.end());
    return std::optional<ByteVector>(line);
  });
  const TalkResult result = Write(Params(2));
  EXPECT_EQ(result.status, 16);
  EXPECT_EQ(host_.sends().size(), 2U);
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_DEBUG, kAgain), 1);
  EXPECT_TRUE(log_.Has(G_LOG_LEVEL_CRITICAL,
                       "L_Dravik:ReceivePrefixHeader: Wrong transaction identifier (want 0x1; "
                       "read 0x102)"))
      << Describe(log_.lines());
}

TEST(TalkEngine, MissingContextOrParams) {
  LogCapture log;
  FakeHost host;
  const TalkParams params{0, 1, 1, 1};
  for (const TalkResult result :
       {TalkBuffer(nullptr, &params, 0x41, nullptr, 0, nullptr, 0, nullptr),
        TalkBuffer(host.ctx(), nullptr, 0x41, nullptr, 0, nullptr, 0, nullptr)}) {
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.exception_code, -1);
  }
  EXPECT_EQ(log.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik:L_DRAVIK_TalkBase: ASSERT params"), 2);
  EXPECT_TRUE(host.sends().empty());
}

TEST(CheckField, ReportsOnlyTheFirstMismatch) {
  LogCapture log;
  std::int32_t status = 0;
  CheckField("a", 1, 1, "Step", &status, 16);
  EXPECT_EQ(status, 0);
  CheckField("b", 0x10, 0x20, "Step", &status, 16);
  CheckField("c", 1, 2, "Step", &status, 14);
  EXPECT_EQ(status, 16);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL,
                                                "L_Dravik:Step: Wrong b (want 0x10; read 0x20)"}}));
}

TEST(ReceiveWithCrc, FoldsOnlyReceivedBytes) {
  FakeHost host;
  host.QueueAnswer(Bytes("31 32 33 34 35 36 37 38 39"));
  std::array<std::uint8_t, 9> bytes{};
  std::uint16_t crc = 0xFFFF;
  EXPECT_EQ(ReceiveWithCrc(host.ctx(), bytes.data(), 4, &crc), 0);
  EXPECT_EQ(ReceiveWithCrc(host.ctx(), bytes.data() + 4, 5, &crc), 0);
  EXPECT_EQ(crc, 0x4B37);
  LogCapture log;
  EXPECT_EQ(ReceiveWithCrc(host.ctx(), bytes.data(), 2, &crc), 11);  // nothing queued
  EXPECT_EQ(crc, 0x4B37);
  host.QueueAnswer(Bytes("61 62"));
  EXPECT_EQ(ReceiveWithCrc(host.ctx(), bytes.data(), 2, nullptr), 0);
}

}  // namespace
}  // namespace dravik::testing
