// A wrong --framing is named as such, against every peer: libmodbus's plain
// MODBUS/TCP server, dravik-sim held to one framing, and an answer cut
// short. Each row ends with the right framing on the same peer, which must
// work: the failure was the framing, nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/hostlib/loopback_peer.h"

namespace dravik::testing {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How long a run waits for the peer's first byte. A peer on a loaded
// machine can take well over a second to be scheduled, and an answer that
// comes late reads as "no answer" (another hint, no decoded trace). The
// wrong framing leaves each answer short of what the module waits for, so
// those runs tolerate one empty receive, not three: one wait of silence.
constexpr const char* kAnswerWait = "2000";

TEST(CliFraming, AWrongFramingIsNamedAndTheRightOneWorks) {
  const struct {
    const char* name;
    bool libmodbus;
    std::vector<std::string> sim_args;
    const char* wrong;
    const char* right;
    int exit_code;
    const char* hint;
    const char* trace;  // a part of the decoded answer, or ""
  } rows[] = {
      {"libmodbus's server, asked with the CRC",
       true,
       {},
       "crc",
       "plain",
       4,
       "hint: the device answers in the plain framing; try --framing plain",
       "no CRC (the plain framing; this run uses the CRC one)"},
      {"a plain device, asked with the CRC",
       false,
       {"--framing", "plain"},
       "crc",
       "plain",
       1,
       "hint: the device answers in the plain framing; try --framing plain",
       "(the plain framing; this run uses the CRC one)"},
      {"a CRC device, asked plainly",
       false,
       {"--framing", "crc"},
       "plain",
       "crc",
       4,
       "",  // silence alone suggests no framing: a slow device is silent too
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<SimProcess> peer =
        row.libmodbus ? std::make_unique<SimProcess>(PeerProgram{DRAVIK_LIBMODBUS_SERVER_PATH},
                                                     std::vector<std::string>{})
                      : std::make_unique<SimProcess>(row.sim_args);
    ASSERT_TRUE(peer->started()) << peer->Log();
    const std::string tcp = "127.0.0.1:" + std::to_string(peer->port());
    const CliRun wrong =
        RunDravik({"read-holding", "--tcp", tcp, "--framing", row.wrong, "--start", "16", "-c", "2",
                   "--timeout", kAnswerWait, "--attempts", "1", "--trace"});
    EXPECT_EQ(wrong.exit_code, row.exit_code) << wrong.output;
    if (*row.hint == '\0') {
      EXPECT_FALSE(Has(wrong.output, "hint:")) << wrong.output;
    } else {
      EXPECT_TRUE(Has(wrong.output, row.hint)) << wrong.output;
      // Once in a run, however many polls fail the same way.
      const CliRun twice = RunDravik({"read-holding", "--tcp", tcp, "--framing", row.wrong, "-c",
                                      "2", "--timeout", kAnswerWait, "--attempts", "1", "-n", "2"});
      const std::size_t first = twice.output.find(row.hint);
      ASSERT_NE(first, std::string::npos) << twice.output;
      EXPECT_EQ(twice.output.find(row.hint, first + 1), std::string::npos) << twice.output;
      EXPECT_TRUE(Has(twice.output, "poll 2 ")) << twice.output;
    }
    EXPECT_TRUE(Has(wrong.output, row.trace)) << wrong.output;
    EXPECT_FALSE(Has(wrong.output, "wrong (computed")) << "a plain answer has no CRC to be wrong\n"
                                                       << wrong.output;
    const CliRun right = RunDravik({"read-holding", "--tcp", tcp, "--framing", row.right, "--start",
                                    "16", "-c", "2", "--timeout", kAnswerWait});
    EXPECT_EQ(right.exit_code, 0) << right.output;
    EXPECT_TRUE(Has(right.output, "  [16] 16\n  [17] 17\n")) << right.output;
    EXPECT_FALSE(Has(right.output, "hint:")) << right.output;
  }
}

// An answer cut short in the CRC framing is reported as cut short, never as
// a bad CRC, in the trace and in the poll's line.
TEST(CliFraming, ATruncatedCrcAnswerIsNoBadCrc) {
  SimProcess sim({"--fault", "truncate:10,count=1"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  const std::string tcp = "127.0.0.1:" + std::to_string(sim.port());
  const CliRun run = RunDravik({"read-holding", "--tcp", tcp, "--framing", "crc", "-c", "2",
                                "--timeout", "300", "-n", "2", "--trace"});
  EXPECT_TRUE(Has(run.output, "truncated: 10 of 15 bytes")) << run.output;
  EXPECT_FALSE(Has(run.output, "wrong (computed")) << run.output;
  EXPECT_FALSE(Has(run.output, "hint:")) << run.output;
  // The second poll gets the whole answer.
  EXPECT_TRUE(Has(run.output, "poll 2 ")) << run.output;
  EXPECT_TRUE(Has(run.output, "  [0] 0\n  [1] 1\n")) << run.output;
}

// The loss summary counts the frames that went out: a line that could not
// be opened sent none.
TEST(CliFraming, TheSummaryCountsOnlyFramesSent) {
  const RefusingPort refusing;
  const std::string tcp = "127.0.0.1:" + std::to_string(refusing.port());
  const CliRun run = RunDravik({"read-holding", "--tcp", tcp, "-n", "3", "-l", "10"});
  EXPECT_EQ(run.exit_code, 4) << run.output;
  EXPECT_TRUE(Has(run.output, "0 frames transmitted, 0 received, 3 errors, 0.0% frame loss"))
      << run.output;
}

}  // namespace
}  // namespace dravik::testing
