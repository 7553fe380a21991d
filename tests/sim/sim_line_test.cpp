// The transit line's pieces: settings block, script matching, timing, and
// fault rules.
#include <gtest/gtest.h>

#include "sim/faults.h"
#include "sim/line_script.h"
#include "sim/line_settings.h"
#include "sim/transit_line.h"
#include "tests/support/fake_host.h"

namespace dravik::sim {
namespace {

using dravik::testing::Bytes;
using dravik::testing::ByteVector;

TEST(LineSettings, DecodeBlocks) {
  const struct {
    std::uint8_t index;
    std::uint8_t control;
    const char* shown;
  } cases[] = {
      {0x05, 0x60, "9600 8N1"},  {0x0B, 0x4E, "115200 7E2"}, {0x00, 0x00, "300 5N1"},
      {0x03, 0x6A, "2400 8O2"},  {0x07, 0xE2, "19200 8M1"},  {0x0A, 0xE6, "56000 8S1"},
      {0x06, 0x28, "14400 6N2"},
  };
  for (const auto& item : cases) {
    const auto settings = DecodeLineBlock(item.index, item.control, nullptr);
    ASSERT_TRUE(settings.has_value()) << item.shown;
    EXPECT_EQ(DescribeLine(*settings), item.shown);
    const auto block = EncodeLineBlock(*settings);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)[0], item.index);
    EXPECT_EQ((*block)[1], item.control);
  }
  const char* reason = nullptr;
  EXPECT_FALSE(DecodeLineBlock(12, 0x60, &reason).has_value());
  EXPECT_STREQ(reason, "baud index outside the table (0 to 11)");
  for (const std::uint8_t control : {0x61, 0x70, 0x64, 0xE0, 0x84}) {
    EXPECT_FALSE(DecodeLineBlock(5, control, nullptr).has_value()) << int{control};
  }
}

TEST(LineSettings, EveryBlockRoundTrips) {
  int valid = 0;
  for (unsigned index = 0; index < 256; ++index) {
    for (unsigned control = 0; control < 256; ++control) {
      const auto settings = DecodeLineBlock(static_cast<std::uint8_t>(index),
                                            static_cast<std::uint8_t>(control), nullptr);
      if (!settings.has_value()) {
        continue;
      }
      ++valid;
      const auto block = EncodeLineBlock(*settings);
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ((*block)[0], index);
      EXPECT_EQ((*block)[1], control);
    }
  }
  EXPECT_EQ(valid, 12 * 4 * 2 * 5);
  EXPECT_DOUBLE_EQ(CharacterSeconds(LineSettings{9600, 8, 1, Parity::kNone}), 10.0 / 9600);
  EXPECT_DOUBLE_EQ(CharacterSeconds(LineSettings{300, 7, 2, Parity::kEven}), 11.0 / 300);
}

TEST(LineScript, ParsesAndRefuses) {
  std::string error;
  const auto script =
      ParseLineScript("# c\n\n01 02 -> 0A0B\n  ff->  # swallowed\n* -> EE\n", &error);
  ASSERT_TRUE(script.has_value()) << error;
  ASSERT_EQ(script->entries.size(), 2U);
  EXPECT_EQ(script->entries[0].request, Bytes("01 02"));
  EXPECT_EQ(script->entries[0].answer, Bytes("0A 0B"));
  EXPECT_TRUE(script->entries[1].answer.empty());
  EXPECT_EQ(script->fallback, Bytes("EE"));
  for (const char* bad : {"01 02", "0 1 -> 02", "01 -> 0", "-> 01", "zz -> 01"}) {
    EXPECT_FALSE(ParseLineScript(bad, &error).has_value()) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
}

TEST(LineScript, MatcherConsumesWholeRequests) {
  std::string error;
  const auto script = ParseLineScript("01 02 -> A1\n01 02 03 -> A2\n05 -> A5\n", &error);
  ASSERT_TRUE(script.has_value());
  ScriptMatcher matcher(&*script);
  ByteVector out;
  const auto feed = [&](const char* hex) {
    matcher.Feed(Bytes(hex), [&](std::span<const std::uint8_t> answer) {
      out.insert(out.end(), answer.begin(), answer.end());
    });
  };
  feed("01");
  EXPECT_TRUE(out.empty());
  feed("02 03 05");  // the longer entry, then 05
  EXPECT_EQ(out, Bytes("A2 A5"));
  out.clear();
  feed("01 02 05");  // 01 02 cannot become 01 02 03 any more once 05 follows
  EXPECT_EQ(out, Bytes("A1 A5"));
  out.clear();
  feed("09 05");  // unmatched bytes are dropped, matching stops there
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(matcher.pending().empty());
}

LineConfig Echo(bool pace, double latency_ms = 0) {
  LineConfig config;
  config.pace = pace;
  config.latency_ms = latency_ms;
  return config;
}

TEST(TransitLine, EchoTiming) {
  TransitLine line;
  line.Configure(Echo(true, 5));
  line.Apply(LineSettings{1200, 8, 1, Parity::kNone});  // 1/120 s a character
  const double t0 = 100.0;
  ASSERT_EQ(line.Write(Bytes("01 02 03"), t0), 3U);
  std::uint8_t out[8];
  EXPECT_EQ(line.Poll(out, sizeof out, t0 + 0.005), 0U) << "latency";
  EXPECT_EQ(line.Poll(out, sizeof out, t0 + 0.005 + 1.5 / 120), 1U);
  EXPECT_EQ(out[0], 0x01);
  // A second write queues behind the first on the wire.
  ASSERT_EQ(line.Write(Bytes("04"), t0 + 0.001), 1U);
  EXPECT_EQ(line.Poll(out, sizeof out, t0 + 0.005 + 3.5 / 120), 2U);
  EXPECT_EQ(line.Poll(out, sizeof out, t0 + 0.005 + 4.5 / 120), 1U);
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(line.pending(), 0U);
  EXPECT_EQ(line.written_total(), 4U);
  EXPECT_EQ(line.polled_total(), 4U);

  TransitLine instant;
  instant.Configure(Echo(false));
  instant.Write(Bytes("0A 0B 0C"), t0);
  EXPECT_EQ(instant.Poll(out, 2, t0), 2U) << "at most `max`";
  EXPECT_EQ(instant.Poll(out, 8, t0), 1U);
}

TEST(Faults, RulesRoundTrip) {
  const struct {
    const char* rule_text;
    const char* canonical;
  } cases[] = {
      {"busy", "busy"},
      {"exception:6", "busy"},
      {"exception:0x0B,fn=0x41", "exception:11,fn=65"},
      {"silence,after=2,count=1", "silence,after=2,count=1"},
      {"drop,function=3", "drop,fn=3"},
      {"delay:250", "delay:250"},
      {"split", "split"},
      {"split:5,count=3", "split:5,count=3"},
      {"bad-crc", "bad-crc"},
      {"bad-tid,fn=100", "bad-tid,fn=100"},
      {"truncate:0x10,after=1", "truncate:16,after=1"},
      {"ignore-write,count=1", "ignore-write,count=1"},
  };
  for (const auto& item : cases) {
    std::string error;
    const auto rule = ParseFaultRule(item.rule_text, &error);
    ASSERT_TRUE(rule.has_value()) << item.rule_text << ": " << error;
    EXPECT_EQ(FormatFaultRule(*rule), item.canonical);
  }
}

// ignore-write acts on writes only: reads neither take nor spend it.
TEST(Faults, IgnoreWriteActsOnWritesOnly) {
  std::string error;
  FaultPlan plan({*ParseFaultRule("ignore-write,count=2", &error)});
  EXPECT_FALSE(plan.Decide(3, Framing::kPlain).ignore_write);
  EXPECT_TRUE(plan.Decide(100, Framing::kPlain).ignore_write);
  EXPECT_FALSE(plan.Decide(0x14, Framing::kPlain).ignore_write);
  EXPECT_TRUE(plan.Decide(6, Framing::kCrc).ignore_write);
  EXPECT_FALSE(plan.Decide(16, Framing::kCrc).ignore_write) << "spent";
  EXPECT_EQ(plan.Snapshot()[0].seen, 3U) << "reads are not counted";
}

TEST(Faults, DecideCountsPerRule) {
  std::string error;
  FaultPlan plan({*ParseFaultRule("exception:3,fn=3,after=1,count=2", &error),
                  *ParseFaultRule("bad-crc,count=1", &error), *ParseFaultRule("split:7", &error)});
  std::vector<int> exceptions;
  for (int i = 0; i < 5; ++i) {
    const FaultDecision decision = plan.Decide(3, Framing::kPlain);
    exceptions.push_back(decision.exception.value_or(0));
    EXPECT_FALSE(decision.bad_crc) << "plain frames have no CRC to spoil";
    EXPECT_TRUE(decision.split);
    EXPECT_EQ(decision.split_gap_ms, 7);
  }
  EXPECT_EQ(exceptions, (std::vector<int>{0, 3, 3, 0, 0}));
  EXPECT_FALSE(plan.Decide(4, Framing::kCrc).exception.has_value());
  EXPECT_FALSE(plan.Decide(4, Framing::kCrc).bad_crc) << "spent on the first CRC frame";
  const auto states = plan.Snapshot();
  EXPECT_EQ(states[0].seen, 5U);
  EXPECT_EQ(states[0].applied, 2U);
  EXPECT_EQ(states[1].seen, 2U);
  EXPECT_EQ(states[1].applied, 1U);
  EXPECT_TRUE(FaultPlan().Decide(3, Framing::kCrc).exception == std::nullopt);
}

}  // namespace
}  // namespace dravik::sim
