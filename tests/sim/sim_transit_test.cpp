// The transit functions with the line behind the device: echo, script,
// line settings, pacing, poll sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/sim/sim_harness.h"

namespace dravik::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A plain-framed transit request: header with unit 0, function, data.
ByteVector Transit(std::uint16_t tid, std::uint8_t function, const ByteVector& data) {
  ByteVector frame = {static_cast<std::uint8_t>(tid >> 8),
                      static_cast<std::uint8_t>(tid & 0xFF),
                      0x00,
                      0x00,
                      0x00,
                      0x00,
                      0x00,
                      function};
  frame.resize(8 + data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 8);
  frame[4] = static_cast<std::uint8_t>((frame.size() - 6) >> 8);
  frame[5] = static_cast<std::uint8_t>((frame.size() - 6) & 0xFF);
  return frame;
}

// Sends a poll and returns the line bytes of its answer (checking the
// answer's header and function on the way).
ByteVector Poll(SimClient& client, std::uint16_t tid) {
  if (!client.Send(Transit(tid, 0x41, {}))) {
    return {};
  }
  const ByteVector header = client.Receive(8);
  EXPECT_EQ(header.size(), 8U);
  if (header.size() != 8) {
    return {};
  }
  EXPECT_EQ(header[0], tid >> 8);
  EXPECT_EQ(header[1], tid & 0xFF);
  EXPECT_EQ(header[7], 0x41);
  const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
  return client.Receive(length - 2);
}

void Write(SimClient& client, std::uint16_t tid, const ByteVector& bytes) {
  const ByteVector answer = client.Exchange(Transit(tid, 0x43, bytes), 10);
  ASSERT_EQ(answer.size(), 10U);
  EXPECT_EQ(answer[7], 0x43);
  EXPECT_EQ(((answer[8] << 8) | answer[9]), static_cast<int>(bytes.size())) << "bytes taken";
}

ByteVector Pattern(std::size_t count, std::uint8_t first) {
  ByteVector bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

TEST(Transit, LineSettingsShownInLogAndState) {
  TempDir dir;
  const std::string state = dir.path() + "/state.json";
  SimProcess sim({"--state-file", state});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  // The first set-up is shown even when it matches the line's settings.
  ASSERT_EQ(client.Exchange(Transit(1, 0x42, {0x05, 0x60}), 10).size(), 10U);
  EXPECT_TRUE(
      sim.WaitLog("line settings: 9600 8N1 (9600 baud, 8 data bits, parity none, 1 stop bit)"))
      << sim.Log();
  const ByteVector answer = client.Exchange(Transit(1, 0x42, {0x0B, 0x4E, 0x55}), 10);
  EXPECT_EQ(Hex(answer), Hex(Bytes("00 01 00 00 00 04 00 42 00 01")));
  EXPECT_TRUE(
      sim.WaitLog("line settings: 115200 7E2 (115200 baud, 7 data bits, parity even, 2 stop bits)"))
      << sim.Log();
  // The state file is up to date once the answer is in.
  const std::string json = dir.Read("state.json");
  EXPECT_NE(json.find("\"settings\" : \"115200 7E2\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"parity\" : \"even\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"written\" : \"55\""), std::string::npos) << json;
}

TEST(Transit, PollsAreCutAtMaxPollAndKeepTheRest) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  // 7 writes of 245 bytes, the module's largest, make 1715 line bytes.
  ByteVector all;
  for (int i = 0; i < 7; ++i) {
    const ByteVector part = Pattern(245, static_cast<std::uint8_t>(i * 245));
    all.insert(all.end(), part.begin(), part.end());
    Write(client, static_cast<std::uint16_t>(i), part);
  }
  ByteVector got = Poll(client, 100);
  EXPECT_EQ(got.size(), 1536U) << "default limit";
  const ByteVector rest = Poll(client, 101);
  EXPECT_EQ(rest.size(), 1715U - 1536U);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, all);
  EXPECT_TRUE(Poll(client, 102).empty());

  SimProcess small({"--max-poll", "100"});
  ASSERT_TRUE(small.started());
  SimClient other(small.port());
  Write(other, 1, Pattern(245, 0));
  EXPECT_EQ(Poll(other, 2), Pattern(100, 0));
  EXPECT_EQ(Poll(other, 3), Pattern(100, 100));
  EXPECT_EQ(Poll(other, 4), Pattern(45, 200));
}

TEST(Transit, EmptyPollAsException4) {
  SimProcess sim({"--empty-poll", "exception"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  EXPECT_EQ(Hex(client.Exchange(Transit(1, 0x41, {}), 9)),
            Hex(Bytes("00 01 00 00 00 03 00 C1 04")));
  Write(client, 2, {0x10, 0x20});
  EXPECT_EQ(Poll(client, 3), Bytes("10 20"));
  const ByteVector crc_poll = WithCrc(Bytes("00 04 00 00 00 05 00 00 41"));
  EXPECT_EQ(Hex(client.Exchange(crc_poll, 12)),
            Hex(WithCrc(Bytes("00 04 00 00 00 06 00 00 C1 04"))));
}

TEST(Transit, ScriptedLine) {
  TempDir dir;
  const std::string script = dir.Write("line.txt",
                                       "# a meter behind the device\n"
                                       "01 03 00 00 00 01 84 0A -> 01 03 02 00 2A 39 9B\n"
                                       "0102 -> AA BB CC   # no blanks needed\n"
                                       "010203 -> DD\n"
                                       "77 ->\n"
                                       "* -> EE\n");
  SimProcess sim({"--line-script", script});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  Write(client, 1, Bytes("01 03 00 00 00 01 84 0A"));
  EXPECT_EQ(Hex(Poll(client, 2)), Hex(Bytes("01 03 02 00 2A 39 9B")));
  // A request over two writes is answered once it is complete.
  Write(client, 3, Bytes("01 03 00 00"));
  EXPECT_TRUE(Poll(client, 4).empty());
  Write(client, 5, Bytes("00 01 84 0A"));
  EXPECT_EQ(Hex(Poll(client, 6)), Hex(Bytes("01 03 02 00 2A 39 9B")));
  // The longest entry wins: 01 02 03 is not 01 02 and then 03.
  Write(client, 7, Bytes("01 02 03"));
  EXPECT_EQ(Hex(Poll(client, 8)), Hex(Bytes("DD")));
  Write(client, 9, Bytes("77"));
  EXPECT_TRUE(Poll(client, 10).empty()) << "swallowed";
  Write(client, 11, Bytes("99 98"));
  EXPECT_EQ(Hex(Poll(client, 12)), Hex(Bytes("EE"))) << "fallback";
  EXPECT_TRUE(sim.WaitLog("line script: no entry for 99 98 (fallback answer)")) << sim.Log();
}

TEST(Transit, PacedEchoTakesCharacterTimes) {
  SimProcess sim({"--line-pace"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  // 300 bit/s, 8N1: 10 bits a character, 33 ms each; 6 bytes take 200 ms.
  const auto start = Clock::now();
  ASSERT_EQ(client.Exchange(Transit(1, 0x42, {0x00, 0x60, 1, 2, 3, 4, 5, 6}), 10).size(), 10U);
  // Polled until all six are back (bounded: 500 polls 10 ms apart). Each
  // poll's bytes are judged against the time the poll was answered, which
  // only grows on a loaded machine: pacing shows as a lower bound, never as
  // a deadline the test itself could miss.
  ByteVector got;
  for (std::uint16_t tid = 2; got.size() < 6 && tid < 502; ++tid) {
    const ByteVector more = Poll(client, tid);
    const auto answered = Clock::now() - start;
    got.insert(got.end(), more.begin(), more.end());
    // The n-th character is on the line no sooner than n character times
    // (33 ms each, with 10% room) after the write.
    EXPECT_GE(answered, got.size() * std::chrono::microseconds(30000))
        << got.size() << " bytes back after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
    if (got.size() < 6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(got, Bytes("01 02 03 04 05 06"));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
}

TEST(Transit, LatencyBeforeTheLineAnswers) {
  SimProcess sim({"--line-latency", "250"});
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const auto start = Clock::now();
  Write(client, 1, {0x42});
  // Polled until the answer is there (bounded: 500 polls 10 ms apart); it
  // must not come back before the latency has passed, however late the
  // polls come.
  ByteVector got;
  for (std::uint16_t tid = 2; got.empty() && tid < 502; ++tid) {
    got = Poll(client, tid);
    const auto answered = Clock::now() - start;
    if (!got.empty()) {
      EXPECT_GE(answered, std::chrono::milliseconds(240));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(got, ByteVector{0x42});
}

TEST(Transit, ClearOnWriteDropsWhatWasNotPolled) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    const std::vector<std::string> args =
        clear ? std::vector<std::string>{"--clear-on-write"} : std::vector<std::string>{};
    SimProcess sim(args);
    ASSERT_TRUE(sim.started());
    SimClient client(sim.port());
    Write(client, 1, {0x01});
    Write(client, 2, {0x02});
    const ByteVector expected = clear ? Bytes("02") : Bytes("01 02");
    EXPECT_EQ(Poll(client, 3), expected);
  }
}

TEST(Transit, CrcFramesEchoTheirAddress) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  SimClient client(sim.port());
  const ByteVector write = WithCrc(Bytes("00 01 00 00 00 09 05 05 42 05 60 AB CD"));
  EXPECT_EQ(Hex(client.Exchange(write, 13)),
            Hex(WithCrc(Bytes("00 01 00 00 00 07 05 05 42 00 02"))));
  const ByteVector poll = WithCrc(Bytes("00 02 00 00 00 05 05 05 41"));
  EXPECT_EQ(Hex(client.Exchange(poll, 13)),
            Hex(WithCrc(Bytes("00 02 00 00 00 07 05 05 41 AB CD"))));
}

}  // namespace
}  // namespace dravik::testing
