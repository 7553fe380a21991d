// The documented example exchanges, byte for byte, with transaction
// identifier 1.
#include <gtest/gtest.h>

#include "host/transaction_counter.h"
#include "tests/commands/command_cases.h"

namespace dravik::testing {
namespace {

class WorkedExample : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTransactionCounter();
    DrawTransactionId();
  }

  // Runs `call` with `answer` queued and checks everything the host can see
  // of a successful exchange.
  template <typename Call>
  void ExpectExchange(const char* protocol, Call call, const ByteVector& request,
                      const ByteVector& answer) {
    SCOPED_TRACE(std::string("protocol ") + protocol);
    host_.SetParam("protocol", protocol);
    host_.QueueAnswer(answer);
    ASSERT_EQ(call(host_.ctx()), 0) << Describe(log_.lines());
    ASSERT_EQ(host_.sends().size(), 1U);
    const SentFrame& sent = host_.sends()[0];
    EXPECT_EQ(Hex(sent.bytes), Hex(request));
    EXPECT_EQ(sent.segment_count, 1);
    EXPECT_EQ(sent.segments[0].length, request.size());
    EXPECT_EQ(sent.answer_size, static_cast<std::int32_t>(answer.size()));
    EXPECT_EQ(host_.ctx()->response.size, static_cast<std::int32_t>(answer.size()));
    EXPECT_EQ(Hex(host_.RequestBytes()), Hex(request));
    EXPECT_EQ(host_.pending_steps(), 0U);
    EXPECT_EQ(log_.lines(), FlushLines());
  }

  void PutInRequest(const ByteVector& bytes) {
    MemoryManager& request = host_.ctx()->request;
    request.resize(&request, static_cast<std::uint32_t>(bytes.size()), 1);
    std::copy(bytes.begin(), bytes.end(), request.data);
    request.count = 1;
    request.size = static_cast<std::int32_t>(bytes.size());
  }

  FakeHost host_;
  LogCapture log_;
};

auto ReadHolding = [](DeviceContext* ctx) { return x03(ctx, 0x0010, 2); };

TEST_F(WorkedExample, ReadRegistersPlain) {
  ExpectExchange("5", ReadHolding, Bytes("00 01 00 00 00 06 F7 03 00 10 00 02"),
                 Bytes("00 01 00 00 00 07 F7 03 04 12 34 56 78"));
  EXPECT_EQ(host_.ResultBytes(), Bytes("12 34 56 78"));
  EXPECT_EQ(host_.ctx()->result.count, 1);
  EXPECT_EQ(host_.ctx()->result.size, 4);
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

class ReadRegistersCrc : public WorkedExample, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadRegistersCrc, EveryCrcProtocolSendsTheSameFrame) {
  ExpectExchange(GetParam(), ReadHolding, Bytes("00 01 00 00 00 08 F7 03 00 10 00 02 38 7D"),
                 Bytes("00 01 00 00 00 09 F7 03 04 12 34 56 78 32 4A"));
  EXPECT_EQ(host_.ResultBytes(), Bytes("12 34 56 78"));
  EXPECT_EQ(host_.ctx()->result.count, 1);
  EXPECT_EQ(host_.ctx()->result.size, 4);
  EXPECT_EQ(host_.ctx()->request.count, 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReadRegistersCrc, ::testing::Values("1", "3", "4"));

TEST_F(WorkedExample, ReadInputRegistersDiffersOnlyInFunctionCode) {
  ExpectExchange(
      "1", [](DeviceContext* ctx) { return x04(ctx, 0x0010, 2); },
      WithCrc(Bytes("00 01 00 00 00 08 F7 04 00 10 00 02")),
      WithCrc(Bytes("00 01 00 00 00 09 F7 04 04 12 34 56 78")));
  EXPECT_EQ(host_.ResultBytes(), Bytes("12 34 56 78"));
}

auto ReadTwoRecords = [](DeviceContext* ctx) { return x14(ctx, 1, 0, 2, 3); };
const char* kTwoRecordsPdu = "14 0E 06 00 01 00 00 00 03 06 00 01 00 01 00 03";
const char* kTwoRecordsAnswerPdu = "14 10 07 06 11 12 13 14 15 16 07 06 21 22 23 24 25 26";

TEST_F(WorkedExample, ReadFileRecordPlain) {
  const ByteVector request = Bytes(std::string("00 01 00 00 00 11 F7 ") + kTwoRecordsPdu);
  ASSERT_EQ(request.size(), 23U);
  ExpectExchange("5", ReadTwoRecords, request,
                 Bytes(std::string("00 01 00 00 00 13 F7 ") + kTwoRecordsAnswerPdu));
  EXPECT_EQ(host_.ResultBytes(), Bytes("11 12 13 14 15 16 21 22 23 24 25 26"));
  EXPECT_EQ(host_.ctx()->result.count, 2);
  EXPECT_EQ(host_.ctx()->result.size, 6);
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

TEST_F(WorkedExample, ReadFileRecordCrc) {
  const ByteVector request = WithCrc(Bytes(std::string("00 01 00 00 00 13 F7 ") + kTwoRecordsPdu));
  ASSERT_EQ(request.size(), 25U);
  ExpectExchange("3", ReadTwoRecords, request,
                 WithCrc(Bytes(std::string("00 01 00 00 00 15 F7 ") + kTwoRecordsAnswerPdu)));
  EXPECT_EQ(host_.ResultBytes(), Bytes("11 12 13 14 15 16 21 22 23 24 25 26"));
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

auto WriteOneRecord = [](DeviceContext* ctx) { return x15(ctx, 3, 7); };
const char* kOneRecordPdu = "15 0B 06 00 03 00 07 00 02 00 01 00 02";

TEST_F(WorkedExample, WriteFileRecordPlain) {
  PutInRequest(Bytes("00 01 00 02"));
  const ByteVector frame = Bytes(std::string("00 01 00 00 00 0E F7 ") + kOneRecordPdu);
  ASSERT_EQ(frame.size(), 20U);
  ExpectExchange("5", WriteOneRecord, frame, frame);
  ExpectNoResult(host_);
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

TEST_F(WorkedExample, WriteFileRecordCrc) {
  PutInRequest(Bytes("00 01 00 02"));
  const ByteVector frame = WithCrc(Bytes(std::string("00 01 00 00 00 10 F7 ") + kOneRecordPdu));
  ASSERT_EQ(frame.size(), 22U);
  ExpectExchange("4", WriteOneRecord, frame, frame);
  ExpectNoResult(host_);
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

auto Function100 = [](DeviceContext* ctx) { return x64(ctx, 0x0010, 2, 0x0102); };

TEST_F(WorkedExample, Function100Plain) {
  PutInRequest(Bytes("AA BB CC DD"));
  ExpectExchange("5", Function100,
                 Bytes("00 01 00 00 00 0D F7 64 00 10 00 02 04 01 02 AA BB CC DD"),
                 Bytes("00 01 00 00 00 06 F7 64 00 10 00 02"));
  EXPECT_EQ(host_.ctx()->result.count, 1);
  EXPECT_EQ(host_.ctx()->result.size, 0);
  EXPECT_EQ(host_.ctx()->request.count, 0);
}

TEST_F(WorkedExample, Function100Crc) {
  PutInRequest(Bytes("AA BB CC DD"));
  ExpectExchange("1", Function100,
                 Bytes("00 01 00 00 00 0F F7 64 00 10 00 02 04 01 02 AA BB CC DD 39 17"),
                 Bytes("00 01 00 00 00 08 F7 64 00 10 00 02 0D B5"));
  EXPECT_EQ(host_.ctx()->result.count, 1);
  EXPECT_EQ(host_.ctx()->result.size, 0);
  EXPECT_EQ(host_.ctx()->request.count, 1);
  // The whole confirmation came with the first receive call.
  EXPECT_EQ(host_.recvs().size(), 1U);
}

}  // namespace
}  // namespace dravik::testing
