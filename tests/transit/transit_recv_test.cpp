// Transit receives: held bytes, polls and their pauses, the begin timeout on
// the monotonic clock, and the end of an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "tests/transit/transit_fixture.h"

namespace dravik::testing {
namespace {

// Each test first brings the channel to a known state with Write, scripts the answers to the
// polls, then calls Recv and looks at the bytes, the polls sent and the pauses taken.
class TransitRecvTest : public TransitTest {
 protected:
  explicit TransitRecvTest(std::int32_t protocol = 1) : TransitTest(protocol) {}

  // A transit write with the current settings; afterwards only the receive
  // shows in the records and the clock.
  void Write() {
    // Removes replies and unread answers left by an earlier phase, so one test can call Write
    // several times. The reply set with set_otherwise stays in force.
    device_.ClearScript();
    host_.DropPendingSteps();
    device_.Answer(Bytes("00 00"));
    // The write is also what brings port settings into effect for the receive, so a test changes
    // them before calling Write. A receive with no write before it runs without pauses.
    ASSERT_EQ(VRX5_TransitSend(host_.ctx(), nullptr, 0), 0);
    host_.ClearRecords();
    FakeClock::Reset();
    log_.Clear();
  }
  // Once the script has run out the device holds nothing for the line.
  void EmptyOtherwise() {
    // An answer of the function code alone says that there are no line bytes. That differs from
    // Silent, which queues no answer at all.
    device_.set_otherwise([this](FakeHost&, const TransitRequest& request) {
      return std::optional<ByteVector>(
          TransitFrame(protocol(), request.tid, {request.function_code}));
    });
  }
  std::int32_t Recv(std::int32_t wanted, std::int32_t wait_all) {
    // Guard bytes follow the wanted size, so that a write past it shows. A negative size is passed
    // on to the receive but allocates the guard only.
    out_.assign(static_cast<std::size_t>(std::max(wanted, 0)) + kGuard, kGuardByte);
    // A value no receive reports, so a count left unset is noticed.
    received_ = -77;
    return VRX5_TransitRecv(host_.ctx(), out_.data(), wanted, wait_all, &received_);
  }
  ByteVector Received() const { return {out_.begin(), out_.begin() + std::max(received_, 0)}; }
  bool GuardIntact(std::int32_t wanted) const {
    return std::all_of(out_.begin() + wanted, out_.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
  std::size_t Polls() const { return host_.sends().size(); }

  static constexpr std::size_t kGuard = 16;
  static constexpr std::uint8_t kGuardByte = 0xCC;
  ByteVector out_;
  std::int32_t received_ = 0;
};

ByteVector Sequence(std::size_t n) {
  ByteVector bytes(n);
  // The byte counter wraps after 255, so longer sequences repeat: byte 256 is 0 again.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST_F(TransitRecvTest, PollsWithThePauses9600Gives) {
  Write();
  device_.Answer({}).Answer(Bytes("11 22"));
  EmptyOtherwise();
  EXPECT_EQ(Recv(10, 1), 0);
  EXPECT_EQ(Received(), Bytes("11 22"));
  // Three polls give four pauses: 10 000 before the empty one and 26 666 after it, 10 000 before
  // the one bringing two bytes, and 10 000 before the last. That last one is empty too, but with
  // bytes in hand it ends the answer and no waiting pause follows.
  EXPECT_TRUE(GuardIntact(10));
  // Poll interval 10 000 us before every poll, 26 666 us while nothing came.
  EXPECT_EQ(FakeClock::Pauses(), (std::vector<std::uint64_t>{10000, 26666, 10000, 10000}));
  EXPECT_EQ(host_.flushes(), (std::vector<std::int32_t>{-1, -1}));  // before each repeated poll
  ASSERT_EQ(host_.sends().size(), 3U);
  // The write took transaction identifier 0, so the first poll carries 1.
  EXPECT_EQ(host_.sends()[0].bytes, TransitFrame(1, 1, Bytes("41")));
  EXPECT_EQ(host_.sends()[0].answer_size, -1);
  EXPECT_EQ(td().awaiting, 0);
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

TEST_F(TransitRecvTest, PausesAt300BitsPerSecond) {
  host_.SetPortSetting("bandwidth", "300");
  Write();
  device_.Answer({}).Answer(Bytes("01"));
  EXPECT_EQ(Recv(4, 0), 0);
  EXPECT_EQ(received_, 1);
  // The values match 64 and 256 bit times: 64/300 s is 213 333 us and 256/300 s is 853 333 us. At
  // 9600, 256 bit times make the 26 666 us seen above, while 64 would make only 6 666 us where 10
  // 000 is expected.
  EXPECT_EQ(FakeClock::Pauses(), (std::vector<std::uint64_t>{213333, 853333, 213333}));
}

TEST_F(TransitRecvTest, WaitAllDecidesWhetherToPollOn) {
  Write();
  device_.Answer(Bytes("01 02 03")).Answer(Bytes("04 05"));
  EmptyOtherwise();
  EXPECT_EQ(Recv(10, 0), 0);
  EXPECT_EQ(Received(), Bytes("01 02 03"));
  EXPECT_EQ(Polls(), 1U);

  // Discards the second answer, which the receive without wait_all never asked for, and starts the
  // poll count afresh.
  Write();
  device_.Answer(Bytes("01 02 03")).Answer(Bytes("04 05"));
  EXPECT_EQ(Recv(10, 1), 0);
  EXPECT_EQ(Received(), Bytes("01 02 03 04 05"));
  EXPECT_EQ(Polls(), 3U);  // the third brought nothing: the answer's end

  Write();
  device_.Answer(Bytes("01 02 03"));
  EXPECT_EQ(Recv(3, 1), 0);
  EXPECT_EQ(Polls(), 1U);  // nothing remains to be asked for
}

TEST_F(TransitRecvTest, SurplusIsKeptForTheNextReceive) {
  const ByteVector line = Sequence(300);
  Write();
  device_.Answer(line).Answer(Bytes("AA BB"));
  EmptyOtherwise();
  EXPECT_EQ(Recv(100, 1), 0);
  EXPECT_EQ(Received(), ByteVector(line.begin(), line.begin() + 100));
  EXPECT_TRUE(GuardIntact(100));
  // The surplus is held from the start of the buffer, and `filled` counts the bytes still unread,
  // not an end position: after the next 100 are taken, both `pos` and `filled` are 100.
  EXPECT_EQ(td().pos, 0);
  EXPECT_EQ(td().filled, 200);

  EXPECT_EQ(Recv(100, 1), 0);  // served from the held bytes, no poll
  EXPECT_EQ(Received(), ByteVector(line.begin() + 100, line.begin() + 200));
  EXPECT_EQ(Polls(), 1U);
  EXPECT_EQ(td().pos, 100);
  EXPECT_EQ(td().filled, 100);

  // The 100 held bytes do not cover the 150 wanted, so one poll adds two. Without wait_all the
  // receive then ends with 102.
  EXPECT_EQ(Recv(150, 0), 0);  // the rest, then one poll
  ByteVector expected(line.begin() + 200, line.end());
  expected.push_back(0xAA);
  expected.push_back(0xBB);
  EXPECT_EQ(Received(), expected);
  EXPECT_EQ(Polls(), 2U);
  EXPECT_TRUE(GuardIntact(150));
}

TEST_F(TransitRecvTest, AFullPollFitsAndALargerOneIsRefused) {
  Write();
  device_.Answer(Sequence(1536));
  EmptyOtherwise();
  EXPECT_EQ(Recv(5000, 1), 0);
  EXPECT_EQ(Received(), Sequence(1536));
  EXPECT_EQ(td().filled, 0);

  Write();
  device_.Answer(Sequence(1536));
  EXPECT_EQ(Recv(10, 1), 0);
  EXPECT_EQ(td().filled, 1526);
  EXPECT_TRUE(GuardIntact(10));

  Write();
  device_.Answer(ByteVector(1537, 0x42));
  // The caller's 5000 bytes would have had room for 1537, so the limit applies to the answer of a
  // single poll, not to the space offered.
  EXPECT_EQ(Recv(5000, 1), 16);
  EXPECT_EQ(received_, 0);
  EXPECT_TRUE(log_.Has(G_LOG_LEVEL_CRITICAL, "L_Dravik:ReceiveMsg: Answer too big"));
}

TEST_F(TransitRecvTest, SlaveDeviceFailureCountsAsNoData) {
  Write();
  device_.Exception(4).Answer(Bytes("01")).Exception(4);
  EXPECT_EQ(Recv(10, 1), 0);  // waits on before the first byte, ends after it
  EXPECT_EQ(Received(), Bytes("01"));
  EXPECT_EQ(Polls(), 3U);
  EXPECT_EQ(
      log_.Count(G_LOG_LEVEL_WARNING,
                 "L_Dravik:ReceiveMsg: Device answer exception '0x4' ('SLAVE DEVICE FAILURE')"),
      2);

  Write();
  // A standing reply, because the number of polls before the timeout is not fixed in advance. 0xC1
  // is the poll's code 0x41 with bit 7 set. As with empty answers, the receive ends in the begin
  // timeout, 17.
  device_.set_otherwise([this](FakeHost&, const TransitRequest& request) {
    return std::optional<ByteVector>(TransitFrame(protocol(), request.tid, Bytes("C1 04")));
  });
  EXPECT_EQ(Recv(10, 1), 17);
  EXPECT_EQ(received_, 0);
}

TEST_F(TransitRecvTest, OtherFailuresEndTheReceiveKeepingWhatWasHandedOver) {
  const ByteVector line = Sequence(30);
  Write();
  device_.Answer(line).Exception(2);
  ASSERT_EQ(Recv(10, 1), 0);
  // The 20 bytes held from the first receive are handed over before the poll fails, so the caller
  // gets the error and a count of 20 together.
  EXPECT_EQ(Recv(50, 1), 15);
  EXPECT_EQ(Received(), ByteVector(line.begin() + 10, line.end()));

  Write();
  device_.Corrupt(Bytes("01"), false);
  EXPECT_EQ(Recv(10, 1), 14);
  // The channel allows three attempts, yet a poll with a bad CRC is sent once only.
  EXPECT_EQ(Polls(), 1U);  // not repeated

  Write();
  device_.Then([](FakeHost& host, const TransitRequest&) {
    host.QueueStep(RecvStep::HostError(-21));
    return std::optional<ByteVector>();
  });
  // An error from the host's receive service comes back unchanged.
  EXPECT_EQ(Recv(10, 1), -21);
}

TEST_F(TransitRecvTest, BeginTimeoutOnWholeSecondsOfTheMonotonicClock) {
  Write();
  EmptyOtherwise();
  EXPECT_EQ(Recv(10, 1), 17);
  EXPECT_EQ(received_, 0);
  EXPECT_EQ(td().awaiting, 1);
  // 0.104 s of begin timeout: the first whole second ends the wait.
  const std::uint64_t now = FakeClock::NowMicroseconds();
  EXPECT_GE(now, 1000000U);
  // An empty round takes 10 000 + 26 666 us, so the wait may overrun the whole second by less than
  // one round.
  EXPECT_LT(now, 1000000U + 10000 + 26666);
  const std::vector<std::uint64_t> pauses = FakeClock::Pauses();
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], i % 2 == 0 ? 10000U : 26666U) << i;
  }
  // Each poll has one interval pause before it, and the waiting pauses fall between polls.
  // Rounding up makes the formula hold whether or not a waiting pause came last.
  EXPECT_EQ(Polls(), (pauses.size() + 1) / 2);
  EXPECT_TRUE(log_.lines().empty()) << Describe(log_.lines());
}

TEST_F(TransitRecvTest, BeginTimeoutOfOneAndAHalfSecondsWaitsTwo) {
  host_.SetPortSetting("recBeginTimeout", "1500");
  host_.SetPortSetting("recBytesTimeout", "100");
  Write();
  EmptyOtherwise();
  EXPECT_EQ(Recv(10, 1), 17);
  // One whole second falls short of 1.5, so the wait ends at the second one.
  EXPECT_GE(FakeClock::NowMicroseconds(), 2000000U);
  EXPECT_EQ(FakeClock::Pauses()[0], 100000U);
  // 384 000 us is 0.256 of the 1.5 s begin timeout, the same share that 26 666 us is of the 0.104
  // s at 9600.
  EXPECT_EQ(FakeClock::Pauses()[1], 384000U);
}

TEST_F(TransitRecvTest, ReceiveRightAfterOpenPollsWithoutPausesUntilTheSecondChanges) {
  EmptyOtherwise();
  // With pauses of zero length the clock would stand still and the wait would not end, so each
  // reading moves it on. Four steps of 250 000 us make the whole second, which matches the four
  // polls.
  FakeClock::SetStepPerReading(250000);
  EXPECT_EQ(Recv(10, 1), 17);
  EXPECT_EQ(Polls(), 4U);
  const std::vector<std::uint64_t> pauses = FakeClock::Pauses();
  // Checked first, because all_of also holds for an empty list.
  EXPECT_FALSE(pauses.empty());
  EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](std::uint64_t p) { return p == 0; }));
}

TEST_F(TransitRecvTest, NothingWantedMeansNoPoll) {
  Write();
  std::int32_t received = -1;
  // A null buffer counts as nothing wanted, even with a size of 10: the call succeeds and sets the
  // count to 0.
  EXPECT_EQ(VRX5_TransitRecv(host_.ctx(), nullptr, 10, 1, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(Recv(0, 1), 0);
  EXPECT_EQ(received_, 0);
  EXPECT_EQ(Recv(-3, 1), 0);
  EXPECT_EQ(received_, 0);
  EXPECT_TRUE(host_.sends().empty());
  EXPECT_TRUE(FakeClock::Pauses().empty());
}

TEST_F(TransitRecvTest, MissingStateIsRefused) {
  std::uint8_t byte = 0;
  std::int32_t received = 5;
  // Four refusals follow, each with one thing missing: the channel record, the protocol settings,
  // the count pointer, and the open transit state. What was taken away is put back before the
  // next, so each check stands alone.
  host_.set_self_returns_null(true);
  EXPECT_EQ(VRX5_TransitRecv(host_.ctx(), &byte, 1, 1, &received), 3);
  host_.set_self_returns_null(false);
  JsonObject* protocol_settings = host_.channel().protocol_settings;
  host_.channel().protocol_settings = nullptr;
  EXPECT_EQ(VRX5_TransitRecv(host_.ctx(), &byte, 1, 1, &received), 3);
  host_.channel().protocol_settings = protocol_settings;
  EXPECT_EQ(VRX5_TransitRecv(host_.ctx(), &byte, 1, 1, nullptr), 3);
  ASSERT_EQ(VRX5_TransitCloseSelf(host_.ctx()), 0);
  EXPECT_EQ(VRX5_TransitRecv(host_.ctx(), &byte, 1, 1, &received), 3);
  // A refused call leaves the caller's count untouched.
  EXPECT_EQ(received, 5);
  EXPECT_EQ(log_.Count(G_LOG_LEVEL_CRITICAL, "L_Dravik: VRX5_TransitRecv: ASSERT args"), 4);
  EXPECT_TRUE(host_.sends().empty());
}

TEST_F(TransitRecvTest, PortSettingsAreNotNeeded) {
  Write();
  // Removed only after the write, so the receive has to manage with what the channel already
  // holds. They are put back before the fixture closes the channel.
  host_.channel().port_settings = nullptr;
  device_.Answer(Bytes("09"));
  EXPECT_EQ(Recv(1, 1), 0);
  EXPECT_EQ(Received(), Bytes("09"));
  host_.channel().port_settings = host_.port_settings();
}

TEST_F(TransitRecvTest, HeldBytesNeverComeFromOutsideTheBuffer) {
  Write();
  EmptyOtherwise();
  // With no answer awaited, an empty poll means the end of the data and not a reason to wait, so
  // both receives below return 0 instead of the timeout.
  td().awaiting = 0;
  for (std::size_t i = 0; i < td().buf.size(); ++i) {
    td().buf[i] = static_cast<std::uint8_t>(i);
  }
  td().pos = 1500;
  td().filled = 500;  // more than the buffer holds from pos on
  EXPECT_EQ(Recv(100, 1), 0);
  // Only the bytes from 1500 to the end of the buffer may be delivered: 36 of the claimed 500 in a
  // buffer of 1536.
  EXPECT_EQ(Received(), ByteVector(td().buf.begin() + 1500, td().buf.end()));
  EXPECT_EQ(td().filled, 0);
  EXPECT_TRUE(GuardIntact(100));

  // A negative position yields no bytes at all, and the held count is dropped.
  td().pos = -4;
  td().filled = 10;
  EXPECT_EQ(Recv(100, 1), 0);
  EXPECT_EQ(received_, 0);
  EXPECT_EQ(td().filled, 0);
}

class TransitRecvPlainTest : public TransitRecvTest {
 protected:
  // Protocol 5 selects the plain framing for both the channel's settings and the device.
  TransitRecvPlainTest() : TransitRecvTest(5) {}
};

TEST_F(TransitRecvPlainTest, PollsInThePlainFraming) {
  Write();
  device_.Answer(Bytes("61 62 63"));
  EXPECT_EQ(Recv(3, 1), 0);
  EXPECT_EQ(Received(), Bytes("61 62 63"));
  // Transaction 1, protocol field 0, length 2, unit 0, then the poll code 0x41, with no address
  // byte and no CRC.
  EXPECT_EQ(Hex(host_.sends()[0].bytes), "00 01 00 00 00 02 00 41");
}

}  // namespace
}  // namespace dravik::testing
