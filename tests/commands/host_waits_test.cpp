// What a command costs a host that follows the receive rules of the
// integrator's guide (mode 1 waits for every byte asked, mode 0 for the
// first one; once the answer has begun a short count is returned after the
// receive timeout): every mode-1 read that brings fewer bytes than it asked,
// and every mode-0 read that brings none, is one receive timeout. The guide's
// figures are these counts, and the stale-answer rule for `send` is what the
// last case shows.
#include <gtest/gtest.h>

#include "host/transaction_counter.h"
#include "tests/commands/command_cases.h"

namespace dravik::testing {
namespace {

// Receive timeouts a rules-following host spends on the reads made.
int Timeouts(const FakeHost& host) {
  int timeouts = 0;
  for (const RecvCall& call : host.recvs()) {
    const bool short_exact = call.mode == 1 && call.got < call.max;
    const bool empty_any = call.mode == 0 && call.max > 0 && call.got == 0;
    timeouts += short_exact || empty_any ? 1 : 0;
  }
  return timeouts;
}

const CommandCase& Command(const std::string& name) {
  for (const CommandCase& c : AllCommands()) {
    if (c.name == name) {
      return c;
    }
  }
  ADD_FAILURE() << "no command " << name;
  return AllCommands().front();
}

// A CRC-framed exception answer (11 bytes): x03, x04 and x14 ask for the
// header and then for the rest, which brings the 4 bytes after one receive
// timeout and completes the frame; x15 and x64 ask for the whole answer at
// once (one timeout for the 11 bytes) and then once more for the rest, which
// stays empty (a second timeout). Either way the reads stop at the first read
// after which the bytes pass the CRC (for x15 and x64 an empty one), not
// after "attempts" empty reads; the length check then makes it 16.
TEST(HostWaits, CrcExceptionAnswerCostsOneOrTwoReceiveTimeouts) {
  const LogCapture log;  // the module's messages, kept off the test's output
  const struct {
    const char* command;
    int timeouts;
  } cases[] = {{"x03", 1}, {"x04", 1}, {"x14", 1}, {"x15", 2}, {"x64", 2}};
  for (const auto& c : cases) {
    for (const char* attempts : {"1", "3", "10"}) {
      ResetTransactionCounter();
      FakeHost host;
      host.SetParam("protocol", "1");
      host.SetParam("attempts", attempts);
      const CommandCase& command = Command(c.command);
      for (const std::uint8_t code : {2, 6}) {
        host.ClearRecords();
        host.QueueAnswer(Framed(PeekTransactionId(),
                                {static_cast<std::uint8_t>(command.function | 0x80), code},
                                Framing::kCrc));
        EXPECT_EQ(command.Run(host), 16) << c.command << " exception " << int{code};
        EXPECT_EQ(Timeouts(host), c.timeouts) << c.command << " attempts " << attempts;
        EXPECT_EQ(host.recvs().size(), 2U) << c.command << " attempts " << attempts;
        EXPECT_EQ(host.recvs().back().got, c.timeouts == 2 ? 0 : 4) << c.command;
      }
    }
  }
}

// An answer that stops after 9 bytes: the read that brings the last bytes,
// then "attempts" empty reads in a row, so at most (1 + "attempts") receive
// timeouts; the plain framing's mode-0 bodies (x14, x15, x64) return the
// bytes that are there without waiting, so "attempts" timeouts.
TEST(HostWaits, CutAnswerCostsAtMostOnePlusAttemptsReceiveTimeouts) {
  const LogCapture log;  // the module's messages, kept off the test's output
  for (const CaseAndFraming& cf : EveryCommandInBothFramings()) {
    for (const int attempts : {1, 3, 5}) {
      ResetTransactionCounter();
      FakeHost host;
      host.SetParam("protocol", ProtocolFor(cf.framing));
      host.SetParam("attempts", std::to_string(attempts).c_str());
      const ByteVector answer = cf.command.Answer(PeekTransactionId(), cf.framing);
      ASSERT_GT(answer.size(), 9U);
      host.QueueAnswer({answer.begin(), answer.begin() + 9});
      const std::int32_t status = cf.command.Run(host);
      EXPECT_EQ(status, cf.framing == Framing::kCrc ? 14 : 11) << CaseName({cf, 0});
      const bool mode0_body = cf.framing == Framing::kPlain && cf.command.plain_loop_mode == 0;
      EXPECT_EQ(Timeouts(host), mode0_body ? attempts : 1 + attempts)
          << cf.command.name << " " << FramingName(cf.framing) << " attempts " << attempts;
    }
  }
}

// A late answer: the device answers after the host's receive timeout, when
// the command has ended (with the host's timeout code) and made its closing
// flush. A host that sends the next request without first dropping what
// has come since reads the late answer as the next one's: 16. A host that
// drains before every send gets its own answer.
struct NextAnswer {
  Framing framing;
  bool drain;
};

// Send hook: the device's answer to the request just sent, queued behind
// whatever is waiting, which a draining host drops first.
void AnswerAfterWhatWaits(FakeHost& host, const SentFrame& frame, void* user) {
  const auto* next = static_cast<const NextAnswer*>(user);
  if (next->drain) {
    host.DropPendingSteps();
  }
  const auto tid = static_cast<std::uint16_t>((frame.bytes[0] << 8) | frame.bytes[1]);
  host.QueueAnswer(Command("x03").Answer(tid, next->framing));
}

TEST(HostWaits, ALateAnswerIsTheNextCallsUnlessSendDrains) {
  const LogCapture log;  // the module's messages, kept off the test's output
  const CommandCase& x03 = Command("x03");
  for (const Framing framing : {Framing::kPlain, Framing::kCrc}) {
    for (const bool drain : {false, true}) {
      ResetTransactionCounter();
      FakeHost host;
      host.SetParam("protocol", ProtocolFor(framing));
      constexpr std::int32_t kHostTimeout = 104;
      host.QueueStep(RecvStep::HostError(kHostTimeout));
      EXPECT_EQ(x03.Run(host), kHostTimeout);
      ASSERT_EQ(host.flushes().size(), 1U);
      // The first request's answer arrives after the closing flush.
      host.QueueAnswer(x03.Answer(0, framing));
      NextAnswer next{framing, drain};
      host.set_send_hook(&AnswerAfterWhatWaits, &next);
      EXPECT_EQ(x03.Run(host), drain ? 0 : 16) << FramingName(framing) << " drain " << drain;
      EXPECT_EQ(host.ResultBytes().size(), drain ? 4U : 0U);
    }
  }
}

}  // namespace
}  // namespace dravik::testing
