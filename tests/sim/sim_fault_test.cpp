// Every fault rule's effect on the wire.
#include <gtest/gtest.h>

#include <chrono>

#include "frame/crc16.h"
#include "tests/sim/sim_harness.h"

namespace dravik::testing {
namespace {

using Clock = std::chrono::steady_clock;

// x03 of holding 16..17 with transaction identifier `tid`, and its answer
// (holding i = i).
ByteVector Read(std::uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x03, 0x00, 0x10, 0x00, 0x02};
}
ByteVector ReadAnswer(std::uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x07, 0xF7, 0x03, 0x04, 0x00, 0x10, 0x00, 0x11};
}
ByteVector ExceptionAnswer(std::uint8_t tid, std::uint8_t function, std::uint8_t code) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x03, 0xF7, static_cast<std::uint8_t>(function | 0x80),
          code};
}
ByteVector ReadInput(std::uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x04, 0x00, 0x00, 0x00, 0x01};
}
ByteVector ReadInputAnswer(std::uint8_t tid) {
  return {0x00, tid, 0x00, 0x00, 0x00, 0x05, 0xF7, 0x04, 0x02, 0xFF, 0xFF};
}

// ignore-write answers a write as carried out and keeps the registers as
// they were; reads pass it by, and once spent the next write takes.
TEST(Faults, IgnoreWriteAnswersAndChangesNothing) {
  SimProcess sim({"--holding", "16=0x1234,0x5678", "--fn100-model", "registers", "--fault",
                  "ignore-write,count=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const auto write = [](std::uint8_t tid) {
    return ByteVector{0x00, tid,  0x00, 0x00, 0x00, 0x0D, 0xF7, 0x64, 0x00, 0x10,
                      0x00, 0x02, 0x04, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD};
  };
  const auto confirmed = [](std::uint8_t tid) {
    return ByteVector{0x00, tid, 0x00, 0x00, 0x00, 0x06, 0xF7, 0x64, 0x00, 0x10, 0x00, 0x02};
  };
  const ByteVector before = {0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0xF7,
                             0x03, 0x04, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(before));
  EXPECT_EQ(Hex(client.Exchange(write(1), 12)), Hex(confirmed(1)));
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(before)) << "the ignored write took";
  EXPECT_EQ(Hex(client.Exchange(write(3), 12)), Hex(confirmed(3)));
  const ByteVector after = {0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0xF7,
                            0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(Hex(client.Exchange(Read(4), 13)), Hex(after)) << "spent: the next write takes";
}

TEST(Faults, ExceptionForOneFunctionOnce) {
  SimProcess sim({"--fault", "exception:2,fn=3,count=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(ReadInput(1), 11)), Hex(ReadInputAnswer(1))) << "other function";
  EXPECT_EQ(Hex(client.Exchange(Read(2), 9)), Hex(ExceptionAnswer(2, 0x03, 2)));
  EXPECT_EQ(Hex(client.Exchange(Read(3), 13)), Hex(ReadAnswer(3))) << "count spent";
}

TEST(Faults, ExceptionCodeAnyValueAndCrcFraming) {
  SimProcess sim({"--fault", "exception:0xAB"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const ByteVector answer = CrcFramed(ExceptionAnswer(1, 0x04, 0xAB));
  EXPECT_EQ(Hex(client.Exchange(CrcFramed(ReadInput(1)), answer.size())), Hex(answer));
  // A transit poll carries the address byte in its exception answer too.
  const ByteVector poll = WithCrc(Bytes("00 02 00 00 00 05 00 00 41"));
  EXPECT_EQ(Hex(client.Exchange(poll, 12)), Hex(WithCrc(Bytes("00 02 00 00 00 06 00 00 C1 AB"))));
}

TEST(Faults, BusyForTwoAnswersAfterOne) {
  SimProcess sim({"--fault", "busy,after=1,count=2"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(Read(1), 13)), Hex(ReadAnswer(1)));
  EXPECT_EQ(Hex(client.Exchange(Read(2), 9)), Hex(ExceptionAnswer(2, 0x03, 6)));
  EXPECT_EQ(Hex(client.Exchange(ReadInput(3), 9)), Hex(ExceptionAnswer(3, 0x04, 6)));
  EXPECT_EQ(Hex(client.Exchange(Read(4), 13)), Hex(ReadAnswer(4)));
}

// A busy answer does not carry out the request: a write refused busy
// leaves the register as it was.
TEST(Faults, ReplacedAnswerSkipsTheRequest) {
  SimProcess sim({"--fault", "busy,fn=6,count=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(Bytes("00 01 00 00 00 06 F7 06 00 10 BE EF"), 9)),
            Hex(ExceptionAnswer(1, 0x06, 6)));
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(ReadAnswer(2)));
}

TEST(Faults, BadCrcOnlyOnCrcFrames) {
  SimProcess sim({"--fault", "bad-crc,count=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(Read(1), 13)), Hex(ReadAnswer(1))) << "plain: nothing to spoil";
  ByteVector expected = CrcFramed(ReadAnswer(2));
  expected[expected.size() - 1] ^= 0xFF;
  expected[expected.size() - 2] ^= 0xFF;
  const ByteVector got = client.Exchange(CrcFramed(Read(2)), expected.size());
  EXPECT_EQ(Hex(got), Hex(expected));
  EXPECT_NE(Crc16(got), 0);
  EXPECT_EQ(Hex(client.Exchange(CrcFramed(Read(3)), 15)), Hex(CrcFramed(ReadAnswer(3))));
}

TEST(Faults, BadTransactionIdKeepsTheCrcRight) {
  SimProcess sim({"--fault", "bad-tid,count=2"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(Read(7), 13)), Hex(ReadAnswer(8)));
  const ByteVector got = client.Exchange(CrcFramed(Read(0xFF)), 15);
  ByteVector expected = ReadAnswer(0xFF);
  expected[0] = 0x01;  // 0x00FF + 1
  expected[1] = 0x00;
  EXPECT_EQ(Hex(got), Hex(CrcFramed(expected)));
  EXPECT_EQ(Crc16(got), 0);
}

TEST(Faults, SplitOneBytePerWrite) {
  SimProcess sim({"--fault", "split:20"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  ASSERT_TRUE(client.Send(Read(1)));
  const auto start = Clock::now();
  const std::vector<std::size_t> chunks = client.ReceiveChunks(13);
  const auto elapsed = Clock::now() - start;
  std::size_t total = 0;
  for (const std::size_t chunk : chunks) {
    total += chunk;
  }
  EXPECT_EQ(total, 13U);
  // 20 ms between bytes: every read finds one byte (a loaded machine may
  // let a few pile up).
  EXPECT_GE(chunks.size(), 10U);
  EXPECT_GE(elapsed, std::chrono::milliseconds(12 * 20));
  // The bytes are the answer's.
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(ReadAnswer(2)));
}

TEST(Faults, DelayBeforeTheAnswer) {
  SimProcess sim({"--fault", "delay:300,fn=3"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  auto start = Clock::now();
  EXPECT_EQ(Hex(client.Exchange(Read(1), 13)), Hex(ReadAnswer(1)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  start = Clock::now();
  EXPECT_EQ(Hex(client.Exchange(ReadInput(2), 11)), Hex(ReadInputAnswer(2)));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250)) << "other functions not delayed";
}

TEST(Faults, TruncatedAnswer) {
  SimProcess sim({"--fault", "truncate:9,count=1", "--fault", "truncate:20,after=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  ASSERT_TRUE(client.Send(CrcFramed(Read(1))));
  const ByteVector whole = CrcFramed(ReadAnswer(1));
  EXPECT_EQ(Hex(client.ReceiveUntilQuiet(300, 1000)),
            Hex(ByteVector(whole.begin(), whole.begin() + 9)))
      << "header, function code and byte count only";
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(ReadAnswer(2))) << "longer than the answer";
}

TEST(Faults, SilenceThenAnswers) {
  SimProcess sim({"--fault", "silence,count=1"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  ASSERT_TRUE(client.Send(Read(1)));
  EXPECT_TRUE(client.ReceiveUntilQuiet(300, 1000).empty());
  EXPECT_EQ(Hex(client.Exchange(Read(2), 13)), Hex(ReadAnswer(2)));
}

TEST(Faults, DropClosesTheConnection) {
  SimProcess sim({"--fault", "drop,count=1"});
  ASSERT_TRUE(sim.started());
  {
    SimClient client(sim.port());
    ASSERT_TRUE(client.Send(Read(1)));
    ByteVector before;
    EXPECT_TRUE(client.WaitClosed(kWaitMs, &before));
    EXPECT_TRUE(before.empty()) << Hex(before);
  }
  SimClient again(sim.port());
  EXPECT_EQ(Hex(again.Exchange(Read(2), 13)), Hex(ReadAnswer(2)));
}

// Shaping rules combine with a replacing one and are spent only on answers
// that go out; counts are shared by all connections.
TEST(Faults, RulesCombineAndShareCounts) {
  SimProcess sim({"--fault", "silence,fn=4,count=1", "--fault", "busy,fn=4,count=1", "--fault",
                  "bad-tid,fn=4,count=1", "--fault", "delay:200,fn=4,count=1"});
  ASSERT_TRUE(sim.started());
  {
    SimClient first(sim.port());
    ASSERT_TRUE(first.Send(ReadInput(1)));
    EXPECT_TRUE(first.ReceiveUntilQuiet(300, 1000).empty()) << "silence comes first";
  }
  SimClient second(sim.port());
  const auto start = Clock::now();
  EXPECT_EQ(Hex(second.Exchange(ReadInput(2), 9)), Hex(ExceptionAnswer(3, 0x04, 6)))
      << "busy, with the transaction identifier + 1";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(Hex(second.Exchange(ReadInput(4), 11)), Hex(ReadInputAnswer(4))) << "all spent";
}

TEST(Faults, BadRulesAreRefusedAtStart) {
  for (const char* rule_text :
       {"explode", "exception", "exception:256", "delay:x", "busy:3", "silence,fn=300",
        "drop,when=1", "bad-crc:1", "split,", "truncate", "truncate:70000"}) {
    SCOPED_TRACE(rule_text);
    std::string output;
    EXPECT_EQ(RunProgram({DRAVIK_SIM_PATH, "--listen", "127.0.0.1:0", "--fault", rule_text},
                         kWaitMs, &output),
              2);
    EXPECT_NE(output.find("--fault"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace dravik::testing
