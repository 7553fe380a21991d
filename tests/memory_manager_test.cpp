#include "host/memory_manager.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>

namespace dravik {
namespace {

// GoogleTest binds what it compares to references, which a field of the
// packed record cannot take at its alignment: the fields are copied first.
template <typename T>
T Copy(T value) {
  return value;
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MemoryManagerInit(&m_), 0); }
  void TearDown() override {
    m_.data = m_.base;
    MemoryManagerFree(&m_);
  }
  void Fill(std::uint8_t value) { std::memset(m_.data, value, m_.capacity); }
  MemoryManager m_{};
};

TEST_F(MemoryManagerTest, InitGivesOwned128ZeroedBytes) {
  EXPECT_EQ(m_.capacity, 128U);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_NE(Copy(m_.data), nullptr);
  EXPECT_EQ(Copy(m_.resize), &MemoryManagerResize);
  EXPECT_EQ(Copy(m_.free), &MemoryManagerFree);
  EXPECT_EQ(m_.count, 0);
  EXPECT_EQ(m_.size, 0);
  for (std::uint32_t i = 0; i < m_.capacity; ++i) {
    ASSERT_EQ(m_.data[i], 0);
  }
}

TEST_F(MemoryManagerTest, ShrinkWithClearZeroesOnlyTheNewSize) {
  Fill(0xAA);
  m_.count = 1;
  m_.size = 100;
  ASSERT_EQ(m_.resize(&m_, 10, 1), 0);
  EXPECT_EQ(m_.capacity, 128U);
  EXPECT_EQ(m_.count, 0);
  EXPECT_EQ(m_.size, 0);
  EXPECT_EQ(m_.prev_size, 100);
  EXPECT_EQ(m_.prev_count, 1);
  EXPECT_EQ(m_.data[9], 0);
  EXPECT_EQ(m_.data[10], 0xAA);
}

TEST_F(MemoryManagerTest, ResizeToZeroWithClearTouchesNoByte) {
  Fill(0x55);
  m_.size = 7;
  ASSERT_EQ(m_.resize(&m_, 0, 1), 0);
  EXPECT_EQ(m_.capacity, 128U);
  EXPECT_EQ(m_.data[0], 0x55);
  EXPECT_EQ(m_.prev_size, 7);
  EXPECT_EQ(m_.size, 0);
}

TEST_F(MemoryManagerTest, GrowWithoutClearKeepsBytesAndCapacityIsExact) {
  for (std::uint32_t i = 0; i < 128; ++i) {
    m_.data[i] = static_cast<std::uint8_t>(i);
  }
  m_.size = 128;
  ASSERT_EQ(m_.resize(&m_, 200, 0), 0);
  EXPECT_EQ(m_.capacity, 200U);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_EQ(m_.prev_size, 128);
  for (std::uint32_t i = 0; i < 128; ++i) {
    ASSERT_EQ(m_.data[i], i);
  }
}

TEST_F(MemoryManagerTest, GrowWithClearZeroesTheWholeNewSize) {
  Fill(0xFF);
  ASSERT_EQ(m_.resize(&m_, 300, 1), 0);
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_EQ(m_.data[i], 0) << i;
  }
}

TEST_F(MemoryManagerTest, FreeTwiceThenResizeOwnsAFreshBlock) {
  ASSERT_EQ(m_.free(&m_), 0);
  EXPECT_EQ(Copy(m_.data), nullptr);
  EXPECT_EQ(Copy(m_.base), nullptr);
  EXPECT_EQ(m_.capacity, 0U);
  EXPECT_EQ(Copy(m_.resize), &MemoryManagerResize);
  EXPECT_EQ(m_.free(&m_), 0);
  ASSERT_EQ(m_.resize(&m_, 16, 1), 0);
  EXPECT_NE(Copy(m_.data), nullptr);
  EXPECT_EQ(Copy(m_.data), Copy(m_.base));
  EXPECT_EQ(m_.capacity, 16U);
}

TEST_F(MemoryManagerTest, BorrowedBufferIsNeverResizedOrFreed) {
  std::uint8_t array[4] = {1, 2, 3, 4};
  m_.data = array;
  m_.size = 4;
  EXPECT_EQ(m_.resize(&m_, 1000, 1), -1);
  EXPECT_EQ(m_.free(&m_), -1);
  EXPECT_EQ(Copy(m_.data), array);
  EXPECT_EQ(m_.size, 4);
  EXPECT_EQ(m_.capacity, 128U);
  EXPECT_EQ(array[0], 1);
  EXPECT_EQ(array[3], 4);
}

TEST(MemoryManager, NullManagerIsRefusedByEveryOperation) {
  EXPECT_EQ(MemoryManagerInit(nullptr), -1);
  EXPECT_EQ(MemoryManagerResize(nullptr, 10, 1), -1);
  EXPECT_EQ(MemoryManagerFree(nullptr), -1);
}

TEST(MemoryManager, ScopedManagerReleasesItsBlock) {
  ScopedMemoryManager scoped;
  EXPECT_EQ(scoped->capacity, 128U);
  scoped->resize(scoped.get(), 4096, 1);
  EXPECT_EQ(scoped->capacity, 4096U);
}

}  // namespace
}  // namespace dravik
