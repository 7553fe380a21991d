// The bound on open device connections, taken by many lines at once.
#include "dravikd/connection_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace dravik::daemon {
namespace {

// Every line connects at the same moment at start: the places taken are
// never more than the bound, and exactly the bound when more ask.
TEST(ConnectionBudget, LinesConnectingAtOnceNeverPassTheBound) {
  constexpr int kLines = 32;
  constexpr int kRounds = 200;
  struct Case {
    int limit;
    int expected;
  };
  for (const Case c : {Case{8, 8}, Case{1, 1}, Case{kLines, kLines}, Case{0, kLines}}) {
    ConnectionBudget budget;
    budget.SetLimit(c.limit);
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> taken{0};
      std::barrier start(kLines);
      std::vector<std::thread> lines;
      lines.reserve(kLines);
      for (int i = 0; i < kLines; ++i) {
        lines.emplace_back([&] {
          start.arrive_and_wait();
          if (budget.TryTake()) {
            taken.fetch_add(1);
          }
        });
      }
      for (auto& t : lines) {
        t.join();
      }
      ASSERT_EQ(taken.load(), c.expected) << "limit " << c.limit << ", round " << round;
      ASSERT_EQ(budget.open(), c.expected);
      for (int i = 0; i < c.expected; ++i) {
        budget.GiveBack();
      }
      ASSERT_EQ(budget.open(), 0);
    }
  }
}

// A connection closed (or an attempt that opened none) gives its place to
// the next line.
TEST(ConnectionBudget, APlaceGivenBackServesTheNextLine) {
  ConnectionBudget budget;
  budget.SetLimit(2);
  EXPECT_TRUE(budget.TryTake());
  EXPECT_TRUE(budget.TryTake());
  EXPECT_FALSE(budget.TryTake());
  EXPECT_EQ(budget.open(), 2);
  budget.GiveBack();
  EXPECT_TRUE(budget.TryTake());
  EXPECT_FALSE(budget.TryTake());
  budget.SetLimit(3);  // a raised bound takes effect at the next attempt
  EXPECT_TRUE(budget.TryTake());
  EXPECT_EQ(budget.open(), 3);
}

// The open-file limit shared out: the event loops' descriptors come out of
// the devices' share, never out of what dravikd keeps for its outputs and
// the HTTP side.
TEST(ConnectionBudget, TheOpenFileLimitIsSharedOut) {
  struct Case {
    std::uint64_t files;
    std::size_t devices, loop_descriptors;
    std::size_t reserve;
    std::size_t needed;
    int device_connections;
    bool unlimited;
  };

  const Case cases[] = {
      {1024, 100, 0, 128, 228, 896, false},              // threads: an eighth kept
      {1024, 100, 8, 128, 236, 888, false},              // four loops, two each
      {64, 60, 8, 16, 84, 40, false},                    // the reserve's floor, 16
      {32, 40, 0, 16, 56, 16, false},                    // 16 devices connect, 24 wait
      {1U << 20, 15000, 8, 256, 15264, 1048312, false},  // the reserve's ceiling, 256
      {20, 5, 8, 16, 29, 1, false},                      // below the reserve: one still polls
      {0, 10, 8, 256, 274, 0, true},                     // no limit: no bound
  };
  for (const Case& c : cases) {
    const DescriptorPlan p = PlanDescriptors(c.files, c.unlimited, c.devices, c.loop_descriptors);
    EXPECT_EQ(p.reserve, c.reserve) << c.files;
    EXPECT_EQ(p.device_connections, c.device_connections) << c.files;
    EXPECT_EQ(p.needed, c.needed) << c.files;
  }
}

}  // namespace
}  // namespace dravik::daemon
