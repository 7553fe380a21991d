// The host's MemoryManager operations keep the contract the module relies
// on for the three exchange buffers.
#include "hostlib/memory_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace dravik::host {
namespace {

// The record is packed: its members are read by value, never bound to a
// reference (as the EXPECT macros would).
template <typename T>
T Copy(T value) {
  return value;
}

class HostMemory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HostMemoryInit(&m_), 0); }
  void TearDown() override {
    m_.data = m_.base;
    HostMemoryFree(&m_);
  }
  void Fill(std::uint8_t value, std::size_t n) { std::memset(m_.data, value, n); }
  MemoryManager m_{};
};

TEST_F(HostMemory, InitOwnsAZeroed128ByteBlockAndInstallsTheHostsOperations) {
  EXPECT_EQ(Copy(m_.capacity), 128U);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_EQ(Copy(m_.resize), &HostMemoryResize);
  EXPECT_EQ(Copy(m_.free), &HostMemoryFree);
  EXPECT_EQ(std::vector<std::uint8_t>(m_.data, m_.data + 128), std::vector<std::uint8_t>(128, 0));
  EXPECT_EQ(HostMemoryInit(nullptr), -1);
  EXPECT_EQ(HostMemoryResize(nullptr, 4, 1), -1);
  EXPECT_EQ(HostMemoryFree(nullptr), -1);
}

TEST_F(HostMemory, ResizeSavesCountAndSizeThenClearsThem) {
  m_.count = 2;
  m_.size = 40;
  ASSERT_EQ(m_.resize(&m_, 0, 1), 0);
  EXPECT_EQ(Copy(m_.prev_count), 2);
  EXPECT_EQ(Copy(m_.prev_size), 40);
  EXPECT_EQ(Copy(m_.count), 0);
  EXPECT_EQ(Copy(m_.size), 0);
  EXPECT_EQ(Copy(m_.capacity), 128U);
}

TEST_F(HostMemory, ShrinkingWithClearZeroesOnlyTheNewSizeAndKeepsTheCapacity) {
  Fill(0xAB, 128);
  ASSERT_EQ(m_.resize(&m_, 10, 1), 0);
  EXPECT_EQ(Copy(m_.capacity), 128U);
  EXPECT_EQ(m_.data[9], 0);
  EXPECT_EQ(m_.data[10], 0xAB);
  EXPECT_EQ(m_.data[127], 0xAB);
}

TEST_F(HostMemory, GrowingWithoutClearKeepsTheBytesAndGrowsToExactlyTheSizeAsked) {
  Fill(0x5A, 128);
  m_.size = 128;
  ASSERT_EQ(m_.resize(&m_, 200, 0), 0);
  EXPECT_EQ(Copy(m_.capacity), 200U);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_EQ(Copy(m_.prev_size), 128);
  EXPECT_EQ(std::vector<std::uint8_t>(m_.data, m_.data + 128),
            std::vector<std::uint8_t>(128, 0x5A));
  ASSERT_EQ(m_.resize(&m_, 300, 1), 0);
  EXPECT_EQ(Copy(m_.capacity), 300U);
  EXPECT_EQ(std::vector<std::uint8_t>(m_.data, m_.data + 300), std::vector<std::uint8_t>(300, 0));
}

TEST_F(HostMemory, ABorrowedBufferIsNeverResizedOrFreed) {
  std::uint8_t borrowed[4] = {1, 2, 3, 4};
  std::uint8_t* own = m_.data;
  m_.data = borrowed;
  m_.size = 4;
  EXPECT_EQ(m_.resize(&m_, 1000, 1), -1);
  EXPECT_EQ(m_.free(&m_), -1);
  EXPECT_EQ(Copy(m_.size), 4);
  EXPECT_EQ(Copy(m_.capacity), 128U);
  EXPECT_EQ(borrowed[0], 1);
  m_.data = own;
}

TEST_F(HostMemory, FreeTwiceIsHarmlessAndAFreedManagerCanGrowAgain) {
  m_.count = 1;
  ASSERT_EQ(m_.free(&m_), 0);
  EXPECT_EQ(Copy(m_.data), nullptr);
  EXPECT_EQ(Copy(m_.base), nullptr);
  EXPECT_EQ(Copy(m_.capacity), 0U);
  EXPECT_EQ(Copy(m_.count), 0);
  EXPECT_EQ(m_.free(&m_), 0);
  EXPECT_EQ(Copy(m_.resize), &HostMemoryResize);
  ASSERT_EQ(m_.resize(&m_, 16, 1), 0);
  EXPECT_NE(Copy(m_.data), nullptr);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_EQ(Copy(m_.capacity), 16U);
}

TEST_F(HostMemory, AssignAndContentsDescribeItemsOfAGivenSize) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(HostMemoryAssign(&m_, bytes, 3, 2), 0);
  EXPECT_EQ(Copy(m_.count), 3);
  EXPECT_EQ(Copy(m_.size), 2);
  const auto contents = HostMemoryContents(m_);
  EXPECT_EQ(std::vector<std::uint8_t>(contents.begin(), contents.end()), bytes);
  m_.count = 0;
  EXPECT_TRUE(HostMemoryContents(m_).empty());
}

}  // namespace
}  // namespace dravik::host
