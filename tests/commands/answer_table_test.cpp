// Valid answers of every command in both framings, cut every way a host may
// hand them over, and every truncation of them.
#include <gtest/gtest.h>

#include "frame/crc16.h"
#include "host/transaction_counter.h"
#include "tests/commands/command_cases.h"

namespace dravik::testing {
namespace {

class AnswerTable : public ::testing::TestWithParam<CaseAndFraming> {
 protected:
  // Every case sees the same transaction identifiers however it is run.
  void SetUp() override { ResetTransactionCounter(); }
};

struct Way {
  Split split;
  std::uint32_t seed;
};

TEST_P(AnswerTable, ValidAnswerIsDeliveredHoweverItIsSplit) {
  const auto& [command, framing] = GetParam();
  for (const Way way : {Way{Split::kWhole, 1}, Way{Split::kOneByte, 1}, Way{Split::kRandom, 1},
                        Way{Split::kRandom, 2}, Way{Split::kRandom, 3}, Way{Split::kRandom, 4}}) {
    SCOPED_TRACE(std::string(SplitName(way.split)) + " seed " + std::to_string(way.seed));
    FakeHost host;
    LogCapture log;
    host.SetParam("protocol", ProtocolFor(framing));
    QueueSplit(host, command.Answer(PeekTransactionId(), framing), framing, way.split, way.seed);

    EXPECT_EQ(command.Run(host), 0) << Describe(log.lines());
    EXPECT_EQ(host.ResultBytes(), command.result);
    EXPECT_EQ(host.ctx()->result.count, command.result_count);
    EXPECT_EQ(host.ctx()->result.size, command.result_size);
    ASSERT_EQ(host.sends().size(), 1U);
    EXPECT_EQ(host.sends()[0].segment_count, 1);
    EXPECT_EQ(host.sends()[0].segments[0].reserved, 0U);
    EXPECT_EQ(host.sends()[0].answer_size, command.expected(framing));
    EXPECT_EQ(host.ctx()->response.size, command.expected(framing));
    EXPECT_EQ(host.pending_steps(), 0U);
    EXPECT_EQ(host.flushes(), std::vector<std::int32_t>{-1});
    EXPECT_EQ(log.lines(), FlushLines()) << Describe(log.lines());
  }
}

// One byte per receive call shows every call the command makes.
TEST_P(AnswerTable, ReceiveCallsFollowTheCommandsPlan) {
  const auto& [command, framing] = GetParam();
  FakeHost host;
  host.SetParam("protocol", ProtocolFor(framing));
  QueueSplit(host, command.Answer(PeekTransactionId(), framing), framing, Split::kOneByte);
  ASSERT_EQ(command.Run(host), 0);

  const std::int32_t expected = command.expected(framing);
  const std::vector<RecvCall>& recvs = host.recvs();
  if (framing == Framing::kCrc) {
    ASSERT_EQ(recvs.size(), static_cast<std::size_t>(expected));
    ExpectRecv(recvs[0], command.crc_first_whole ? expected : 7, 1, -1);
    for (std::size_t i = 1; i < recvs.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectRecv(recvs[i], expected - static_cast<std::int32_t>(i), 1, command.crc_loop_preset);
    }
  } else {
    ASSERT_EQ(recvs.size(), static_cast<std::size_t>(expected - 6));
    ExpectRecv(recvs[0], 7, 1, -1);
    for (std::size_t i = 1; i < recvs.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectRecv(recvs[i], expected - 6 - static_cast<std::int32_t>(i), command.plain_loop_mode,
                 command.plain_loop_preset);
    }
  }
}

// A truncated answer followed by silence never succeeds: with the CRC
// framing it fails its CRC (or, for a prefix that passes it by chance, falls
// short of its length field), with the plain framing its header is short
// (16) or the rest never arrives (11).
TEST_P(AnswerTable, EveryPrefixFollowedBySilenceFails) {
  const auto& [command, framing] = GetParam();
  const std::size_t full = command.Answer(0, framing).size();
  for (const Split split : {Split::kWhole, Split::kOneByte}) {
    for (std::size_t length = 0; length < full; ++length) {
      SCOPED_TRACE(std::string(SplitName(split)) + " prefix " + std::to_string(length));
      FakeHost host;
      LogCapture log;
      host.SetParam("protocol", ProtocolFor(framing));
      const ByteVector answer = command.Answer(PeekTransactionId(), framing);
      QueueSplit(host, ByteVector(answer.begin(), answer.begin() + length), framing, split);

      const std::int32_t status = command.Run(host);
      const std::string incomplete = "L_Dravik: Answer incomplete (received " +
                                     std::to_string(length) + " of " + std::to_string(full) + ")";
      if (framing == Framing::kCrc &&
          Crc16(answer.data(), static_cast<std::int32_t>(length)) == 0) {
        // Only a prefix that ends where the CRC's high byte 0x00 would
        // follow (appending 0x00 keeps a residue of 0).
        EXPECT_EQ(answer[length], 0x00);
        EXPECT_EQ(length, full - 1);
        EXPECT_EQ(status, 11) << Describe(log.lines());
        EXPECT_EQ(log.problems(), (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, incomplete}}));
      } else if (framing == Framing::kCrc) {
        EXPECT_EQ(status, 14) << Describe(log.lines());
        EXPECT_EQ(log.problems(),
                  (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, "L_Dravik: Incorrect CRC"}}));
      } else if (length < 7) {
        EXPECT_EQ(status, 16);
        EXPECT_TRUE(log.problems().empty()) << Describe(log.lines());
      } else {
        EXPECT_EQ(status, 11);
        EXPECT_EQ(log.problems(), (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, incomplete}}));
      }
      ExpectNoResult(host);
      EXPECT_EQ(host.flushes().size(), 1U);
      // Three silent receives at most after the last byte.
      EXPECT_LE(host.recvs().size(), length + 4);
    }
  }
}

// A CRC-framed answer whose CRC ends in 0x00 is one byte short of complete
// when its prefix already has a residue of 0: the receive goes on for the
// last byte instead of taking the buffer's zero filling for it.
TEST(AnswerTableCrc, AnswerEndingInZeroIsReadToTheEnd) {
  ResetTransactionCounter();
  const CommandCase& command = AllCommands()[0];  // x03
  std::uint16_t id = 0;
  ByteVector answer;
  for (;; ++id) {
    answer = command.Answer(id, Framing::kCrc);
    if (answer.back() == 0x00) {
      break;
    }
  }
  for (std::uint16_t i = 0; i < id; ++i) {
    DrawTransactionId();
  }
  FakeHost host;
  LogCapture log;
  host.SetParam("protocol", "1");
  host.QueueAnswer(ByteVector(answer.begin(), answer.end() - 1));
  host.QueueStep(RecvStep::Silence());
  host.QueueAnswer({0x00});
  EXPECT_EQ(command.Run(host), 0) << Describe(log.lines());
  EXPECT_EQ(host.ResultBytes(), command.result);
  EXPECT_EQ(host.pending_steps(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Commands, AnswerTable, ::testing::ValuesIn(EveryCommandInBothFramings()),
                         CaseName);

}  // namespace
}  // namespace dravik::testing
