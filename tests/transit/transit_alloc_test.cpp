// The talk engine and the transit exchanges built on it make no heap call in
// an exchange: every malloc, calloc, realloc and free of the process is
// counted while the module runs, and the test host's own work (recording
// the calls, building the device's answers) is left out of the count.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "frame/mbap.h"
#include "host/transaction_counter.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_host.h"
#include "tests/transit/transit_device.h"
#include "transit/talk_engine.h"
#include "transit/transit_data.h"

namespace dravik::testing {
namespace {

// Exchanges counted per case, after one uncounted warm-up exchange.
constexpr int kExchanges = 8;

// The host's services, called with the counter paused.
struct HostServices {
  DravikSendService send = nullptr;
  DravikRecvService recv = nullptr;
  DravikFlushService flush = nullptr;
  DravikSelfService self = nullptr;
};
// The services are plain function pointers and can carry no state, so the wrappers below find the
// real ones here. It must be filled before the wrappers go into the device context, since they
// call through it without a null check.
HostServices g_host;

std::int32_t UncountedSend(DeviceContext* ctx, Segment* segments, std::int32_t count,
                           std::int32_t answer_size) {
  // The guard lives until the wrapper returns, so whatever the fake host, the send hook and the
  // scripted device allocate during the call stays out of the count, and counting resumes when
  // control goes back to the engine.
  const PausedAllocCounter paused;
  return g_host.send(ctx, segments, count, answer_size);
}
std::int32_t UncountedRecv(DeviceContext* ctx, void* buf, std::int32_t max, std::int32_t mode,
                           std::int32_t* got) {
  const PausedAllocCounter paused;
  return g_host.recv(ctx, buf, max, mode, got);
}
std::int32_t UncountedFlush(DeviceContext* ctx, std::int32_t what) {
  const PausedAllocCounter paused;
  return g_host.flush(ctx, what);
}
ChannelRecord* UncountedSelf(DeviceContext* ctx) {
  const PausedAllocCounter paused;
  return g_host.self(ctx);
}

// Checks the counter itself: if it missed heap calls, the zero expected of the exchanges below
// would prove nothing. One g_malloc and one g_free must give exactly 1 and 1, and the same pair
// under a pause must give 0.
TEST(AllocCounter, CountsGlibAllocationsAndNothingWhilePaused) {
  if (!AllocCounter::Available()) {
    GTEST_SKIP() << "heap calls do not reach the counter (sanitizer or valgrind)";
  }
  AllocCounter::Reset();
  g_free(g_malloc(24));
  const AllocCounts counted = AllocCounter::Counts();
  EXPECT_EQ(counted.mallocs, 1U);
  EXPECT_EQ(counted.frees, 1U);
  AllocCounter::Reset();
  {
    const PausedAllocCounter paused;
    g_free(g_malloc0(24));
  }
  EXPECT_EQ(AllocCounter::Calls(), 0U);
}

struct Case {
  const char* name;
  ByteVector answer_body;  // the device answers every request with it
  // One exchange; returns its status.
  std::function<std::int32_t(FakeHost&, TransitDevice&)> exchange;
};

// googletest finds this by argument-dependent lookup and prints the case name as the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Answers every request with its function code and `body`.
void AnswerAlways(TransitDevice& device, const ByteVector& body) {
  // The reply is stored in the device and runs on later sends, so it holds its own copies of the
  // protocol and the body instead of references to this call's arguments.
  const std::int32_t protocol = device.protocol();
  device.set_otherwise([protocol, body](FakeHost&, const TransitRequest& request) {
    ByteVector pdu(1 + body.size());
    pdu[0] = request.function_code;
    std::copy(body.begin(), body.end(), pdu.begin() + 1);
    return std::optional<ByteVector>(TransitFrame(protocol, request.tid, pdu));
  });
}

std::int32_t Poll(FakeHost& host, TransitDevice& device, std::size_t line_bytes) {
  const TalkParams params{0, device.protocol(), 1, 3};
  static std::array<std::uint8_t, kTransitBufferSize> body{};
  // Starts at -1, which no expected byte count equals, so a poll that reports success without
  // setting the length fails the comparison below.
  std::int32_t length = -1;
  const TalkResult result = TalkBuffer(host.ctx(), &params, kTransitPoll, nullptr, 0, body.data(),
                                       kTransitBufferSize, &length);
  // An engine status is passed on as it is; -1 stands for a successful exchange with the wrong
  // number of line bytes. The function code is not part of that number: a 64-byte answer body must
  // give 64.
  return result.status != 0 ? result.status
                            : (length == static_cast<std::int32_t>(line_bytes) ? 0 : -1);
}

// Sends `bytes` bytes cut into `pieces` segments. `pieces` may be at most 3 and `bytes` at most
// 256, the sizes of the arrays here.
std::int32_t Write(FakeHost& host, TransitDevice& device, std::size_t bytes, int pieces) {
  const TalkParams params{0, device.protocol(), 1, 3};
  static std::array<std::uint8_t, 256> data{};
  std::array<Segment, 3> request{};
  for (int i = 0; i < pieces; ++i) {
    // Both ends are rounded down from the same formula, so each piece starts where the one before
    // it ended and the last ends at `bytes`: 245 in three pieces gives the bounds 0, 81, 163 and
    // 245, hence 81, 82 and 82 bytes.
    const std::size_t from = bytes * static_cast<std::size_t>(i) / pieces;
    const std::size_t to = bytes * static_cast<std::size_t>(i + 1) / pieces;
    request[static_cast<std::size_t>(i)] =
        Segment{data.data() + from, static_cast<std::uint32_t>(to - from), 0};
  }
  std::array<std::uint8_t, 2> ack{};
  const Segment answer{ack.data(), 2, 0};
  return TalkVector(host.ctx(), &params, kTransitWrite, request.data(), pieces, &answer, 1).status;
}

// Each case pairs the body the device answers with and the exchange that expects it, so the two
// must be changed together: the 64 in a poll case is the size of its answer body.
std::vector<Case> Cases() {
  return {
      {"PollWithNoLineBytes",
       {},
       [](FakeHost& host, TransitDevice& device) { return Poll(host, device, 0); }},
      {"PollWith64LineBytes", ByteVector(64, 0x5A),
       [](FakeHost& host, TransitDevice& device) { return Poll(host, device, 64); }},
      {"PollWithAFullBuffer", ByteVector(kTransitBufferSize, 0x5A),
       [](FakeHost& host, TransitDevice& device) {
         return Poll(host, device, kTransitBufferSize);
       }},
      {"WriteInOnePiece", Bytes("00 20"),
       [](FakeHost& host, TransitDevice& device) { return Write(host, device, 32, 1); }},
      {"WriteOfTheLargestFrameInThreePieces", Bytes("00 F5"),
       [](FakeHost& host, TransitDevice& device) {
         // The CRC framing spends three more bytes, one for the address and two for the CRC, so it
         // has room for 245 data bytes where the plain one has 248. Either way the frame comes to
         // 256 bytes: 7 + 1 + 248, or 7 + 1 + 1 + 245 + 2.
         return Write(host, device, device.protocol() == kPlainProtocol ? 248 : 245, 3);
       }},
      {"TransitReceiveWithOnePoll", ByteVector(64, 0x5A),
       [](FakeHost& host, TransitDevice&) {
         std::array<std::uint8_t, 64> line{};
         std::int32_t received = 0;
         // The device's answer holds exactly the 64 bytes wanted, so one poll satisfies the
         // receive and no surplus is carried into the next counted exchange.
         const std::int32_t status = VRX5_TransitRecv(host.ctx(), line.data(), 64, 0, &received);
         return status != 0 ? status : (received == 64 ? 0 : -1);
       }},
      {"TransitWriteWithoutLineSetUp", Bytes("00 04"),
       [](FakeHost& host, TransitDevice&) {
         std::array<std::uint8_t, 4> data{1, 2, 3, 4};
         Segment segment{data.data(), 4, 1};  // reserved 1: no line set-up
         return VRX5_TransitSend(host.ctx(), &segment, 1);
       }},
  };
}

class TransitAllocation : public ::testing::TestWithParam<std::tuple<std::int32_t, Case>> {};

TEST_P(TransitAllocation, AnExchangeMakesNoHeapCall) {
  if (!AllocCounter::Available()) {
    GTEST_SKIP() << "heap calls do not reach the counter (sanitizer or valgrind)";
  }
  const auto& [protocol, test_case] = GetParam();
  FakeClock::Reset();
  ResetTransactionCounter();
  FakeHost host;
  host.SetProtocolSetting("protocol", std::to_string(protocol).c_str());
  host.SetProtocolSetting("attempts", "1");
  host.SetPortSetting("bandwidth", "9600");
  TransitDevice device(host, protocol);
  AnswerAlways(device, test_case.answer_body);
  // The channel is opened before the services are swapped and before any counter reset, so what
  // opening allocates is not held against an exchange.
  ASSERT_EQ(VRX5_TransitOpenSelf(host.ctx()), 0);
  DeviceContext* ctx = host.ctx();
  // Saved before the pointers are replaced: taken afterwards, g_host would hold the wrappers and
  // each would call itself without end.
  g_host = {ctx->send, ctx->recv, ctx->flush, ctx->self};
  ctx->send = &UncountedSend;
  ctx->recv = &UncountedRecv;
  ctx->flush = &UncountedFlush;
  ctx->self = &UncountedSelf;

  // One exchange first, so that the test's own containers have grown.
  ASSERT_EQ(test_case.exchange(host, device), 0);
  for (int i = 0; i < kExchanges; ++i) {
    host.ClearRecords();
    FakeClock::Reset();
    // Reset last, so that heap calls made while clearing the records and the clock are not charged
    // to the exchange.
    AllocCounter::Reset();
    ASSERT_EQ(test_case.exchange(host, device), 0) << "exchange " << i;
    // Copied before the expectation below, whose failure message may allocate.
    const AllocCounts counts = AllocCounter::Counts();
    EXPECT_EQ(counts.total(), 0U) << "exchange " << i << ": " << counts.mallocs << " malloc, "
                                  << counts.callocs << " calloc, " << counts.reallocs
                                  << " realloc, " << counts.frees << " free";
  }
  // The host's own services go back in before the channel is closed, so closing runs without the
  // wrappers.
  ctx->send = g_host.send;
  ctx->recv = g_host.recv;
  ctx->flush = g_host.flush;
  ctx->self = g_host.self;
  EXPECT_EQ(VRX5_TransitCloseSelf(host.ctx()), 0);
}

// Two framings times seven cases give 14 tests. The suffix keeps the names unique, as googletest
// requires, for example WriteInOnePiece_Crc and WriteInOnePiece_Plain.
INSTANTIATE_TEST_SUITE_P(
    BothFramings, TransitAllocation,
    ::testing::Combine(::testing::Values(1, kPlainProtocol), ::testing::ValuesIn(Cases())),
    [](const ::testing::TestParamInfo<TransitAllocation::ParamType>& param_info) {
      return std::string(std::get<1>(param_info.param).name) +
             (std::get<0>(param_info.param) == kPlainProtocol ? "_Plain" : "_Crc");
    });

}  // namespace
}  // namespace dravik::testing
