// Segment vectors: the bounded reader, totals, copies and the gather-and-send.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "host/memory_manager.h"
#include "kernel_io/segment_vector.h"
#include "tests/support/fake_host.h"
#include "tests/support/log_capture.h"

namespace dravik::testing {
namespace {

TEST(ParseN, CopiesWithinTheSegmentAndAdvances) {
  LogCapture log;
  std::array<std::uint8_t, 10> bytes{};
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  const Segment source{bytes.data(), 10, 0};
  std::array<std::uint8_t, 5> out{};
  std::uint32_t cursor = 6;
  EXPECT_EQ(WYN6_ParseN(nullptr, &source, &cursor, out.data(), 5, "C"), 16);
  EXPECT_EQ(cursor, 6U);
  EXPECT_EQ(WYN6_ParseN(nullptr, &source, &cursor, out.data(), 4, "C"), 0);
  EXPECT_EQ(cursor, 10U);
  EXPECT_EQ(Hex(ByteVector(out.begin(), out.begin() + 4)), "06 07 08 09");
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL, "WYN6_ParseN:C: ASSERT data not enough"}}));
}

TEST(ParseN, EdgeCases) {
  LogCapture log;
  std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  const Segment source{bytes.data(), 4, 0};
  const Segment empty{nullptr, 4, 0};
  std::uint8_t out[4] = {};
  std::uint32_t cursor = 0;
  EXPECT_EQ(WYN6_ParseN(nullptr, &empty, &cursor, nullptr, 0, "C"), 0);  // n 0: nothing checked
  EXPECT_EQ(WYN6_ParseN(nullptr, &source, &cursor, nullptr, 1, "C"), 3);
  EXPECT_EQ(WYN6_ParseN(nullptr, &empty, &cursor, out, 1, "C"), 16);
  cursor = 2;  // cursor + n would wrap past 32 bits
  EXPECT_EQ(WYN6_ParseN(nullptr, &source, &cursor, out, 0xFFFFFFFFU, "C"), 16);
  cursor = 9;  // beyond the length
  EXPECT_EQ(WYN6_ParseN(nullptr, &source, &cursor, out, 1, "C"), 16);
  EXPECT_EQ(log.Count(G_LOG_LEVEL_CRITICAL, "WYN6_ParseN:C: ASSERT parse_dst_buf"), 1);
  EXPECT_EQ(log.Count(G_LOG_LEVEL_CRITICAL, "WYN6_ParseN:C: ASSERT data not enough"), 3);
}

TEST(VectorLength, CountsOnlySegmentsWithData) {
  std::uint8_t a[5] = {};
  std::uint8_t b[1] = {};
  const Segment vector[] = {{a, 5, 0}, {nullptr, 7, 0}, {b, 0, 0}};
  EXPECT_EQ(WYN6_VectorLength(vector, 3), 5U);
  EXPECT_EQ(WYN6_VectorLength(vector, 0), 0U);
  EXPECT_EQ(WYN6_VectorLength(vector, -1), 0U);
  EXPECT_EQ(WYN6_VectorLength(nullptr, 3), 0U);
}

TEST(VectorDup, LeadAndTrailAroundACopy) {
  LogCapture log;
  std::uint8_t a[2] = {};
  const Segment vector[] = {{a, 2, 3}, {a, 1, 4}};
  Segment* copy = WYN6_VectorDup(vector, 2, 1, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0].data, nullptr);
  EXPECT_EQ(copy[0].length, 0U);
  EXPECT_EQ(copy[1].data, a);
  EXPECT_EQ(copy[1].reserved, 3U);
  EXPECT_EQ(copy[2].length, 1U);
  EXPECT_EQ(copy[3].data, nullptr);
  EXPECT_EQ(copy[4].reserved, 0U);
  WYN6_VectorFree(copy);

  Segment* two = WYN6_VectorDup(nullptr, 0, 1, 1);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two[0].data, nullptr);
  EXPECT_EQ(two[1].length, 0U);
  WYN6_VectorFree(two);

  EXPECT_EQ(WYN6_VectorDup(vector, 0, 0, -3), nullptr);
  EXPECT_EQ(WYN6_VectorDup(vector, 0, -1, 0), nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(WYN6_VectorDup(nullptr, 2, 0, 0), nullptr);
  EXPECT_EQ(WYN6_VectorDup(vector, -1, 1, 1), nullptr);
  EXPECT_EQ(log.Count(G_LOG_LEVEL_CRITICAL, "WYN6_VectorDup: ASSERT args"), 2);
  WYN6_VectorFree(nullptr);
}

class VectorToMemoryManagerTest : public ::testing::Test {
 protected:
  VectorToMemoryManagerTest() { MemoryManagerInit(&target_); }
  ~VectorToMemoryManagerTest() override {
    target_.data = target_.base;
    MemoryManagerFree(&target_);
  }
  LogCapture log_;
  FakeHost host_;
  MemoryManager target_{};
};

TEST_F(VectorToMemoryManagerTest, GathersAndSendsOnePiece) {
  ByteVector a = Bytes("01 02");
  ByteVector b = Bytes("03");
  ByteVector big(200, 0x7E);
  const Segment vector[] = {
      {a.data(), 2, 0}, {nullptr, 9, 0}, {b.data(), 0, 0}, {b.data(), 1, 0}, {big.data(), 200, 0}};
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), vector, 5, &target_, 17, "C"), 0);
  EXPECT_EQ(target_.count, 1);
  EXPECT_EQ(target_.size, 203);
  ASSERT_EQ(host_.sends().size(), 1U);
  const SentFrame& sent = host_.sends()[0];
  EXPECT_EQ(sent.segment_count, 1);
  EXPECT_EQ(sent.segments[0].data, target_.data);
  EXPECT_EQ(sent.segments[0].reserved, 0U);
  EXPECT_EQ(sent.answer_size, 17);
  ByteVector expected = Bytes("01 02 03");
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(sent.bytes, expected);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VectorToMemoryManagerTest, EmptyVectorSendsAnEmptyPiece) {
  target_.size = 5;
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), nullptr, 3, &target_, -1, "C"), 0);
  EXPECT_EQ(target_.count, 1);
  EXPECT_EQ(target_.size, 0);
  ASSERT_EQ(host_.sends().size(), 1U);
  EXPECT_EQ(host_.sends()[0].segments[0].length, 0U);
}

TEST_F(VectorToMemoryManagerTest, RefusedTargets) {
  ByteVector a = Bytes("01 02 03");
  const Segment vector[] = {{a.data(), 3, 0}};
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), vector, 1, nullptr, -1, "C"), 3);

  // A target pointing at borrowed storage cannot grow: nothing is written.
  std::array<std::uint8_t, 2> borrowed{0xAA, 0xBB};
  target_.data = borrowed.data();
  target_.size = 2;
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), vector, 1, &target_, -1, "C"), 3);
  EXPECT_EQ(borrowed[0], 0xAA);
  EXPECT_EQ(target_.size, 2);
  target_.data = target_.base;

  // A resize that claims success without making room.
  target_.resize = [](MemoryManager*, std::uint32_t, std::int32_t) { return 0; };
  target_.capacity = 2;
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), vector, 1, &target_, -1, "C"), 3);
  target_.capacity = 128;
  target_.resize = MemoryManagerResize;

  EXPECT_TRUE(host_.sends().empty());
  EXPECT_EQ(log_.lines(),
            (std::vector<LogLine>{
                {G_LOG_LEVEL_CRITICAL, "C:WYN6_VectorToMemoryManager: ASSERT args"},
                {G_LOG_LEVEL_CRITICAL, "C:WYN6_VectorToMemoryManager: ASSERT no mem"},
                {G_LOG_LEVEL_CRITICAL, "C:WYN6_VectorToMemoryManager: ASSERT no mem"}}));
}

TEST_F(VectorToMemoryManagerTest, SendFailureIsReturned) {
  host_.send_result = -12;
  ByteVector a = Bytes("01");
  const Segment vector[] = {{a.data(), 1, 0}};
  EXPECT_EQ(WYN6_VectorToMemoryManager(host_.ctx(), vector, 1, &target_, -1, "C"), -12);
  EXPECT_EQ(log_.lines(), (std::vector<LogLine>{{G_LOG_LEVEL_CRITICAL,
                                                 "C:KernelSend: vrx5_kernel_send return error "
                                                 "(-12)"}}));
}

}  // namespace
}  // namespace dravik::testing
