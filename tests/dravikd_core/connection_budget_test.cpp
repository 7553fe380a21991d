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

// The open-file limit shared out: an eighth kept for dravikd's own parts,
// the rest for the devices.
TEST(ConnectionBudget, TheOpenFileLimitIsSharedOut) {
  struct Case {
    std::uint64_t files;
    std::size_t devices;
    std::size_t reserve;
    std::size_t needed;
    int device_connections;
    bool unlimited;
  };
  const Case cases[] = {
      {1024, 100, 128, 228, 896, false},              // an eighth kept
      {64, 60, 16, 76, 48, false},                    // the reserve's floor, 16
      {32, 40, 16, 56, 16, false},                    // 16 devices connect, 24 wait
      {1U << 20, 15000, 256, 15256, 1048320, false},  // the reserve's ceiling, 256
      {12, 5, 16, 21, 1, false},                      // below the reserve: one still polls
      {0, 10, 256, 266, 0, true},                     // no limit: no bound
  };
  for (const Case& c : cases) {
    const DescriptorPlan p = PlanDescriptors(c.files, c.unlimited, c.devices);
    EXPECT_EQ(p.reserve, c.reserve) << c.files;
    EXPECT_EQ(p.device_connections, c.device_connections) << c.files;
    EXPECT_EQ(p.needed, c.needed) << c.files;
  }
}

// An event loop's descriptors come out of the devices' places, never the
// reserve: the bound shrinks as loops start, down to one place at least;
// without a bound there is nothing to shrink.
TEST(ConnectionBudget, AStartedLoopWithholdsItsDescriptorsFromTheDevices) {
  struct Case {
    int limit;
    int loops;
    int expected;
  };
  for (const Case c : {Case{48, 4, 40}, Case{16, 1, 14}, Case{3, 2, 1}, Case{0, 4, 0}}) {
    ConnectionBudget budget;
    budget.SetLimit(c.limit);
    for (int i = 0; i < c.loops; ++i) {
      budget.Withhold(2);
    }
    EXPECT_EQ(budget.limit(), c.expected) << c.limit << ", " << c.loops << " loop(s)";
  }
  ConnectionBudget full;  // places taken before a loop started stay taken
  full.SetLimit(4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(full.TryTake());
  }
  full.Withhold(2);
  EXPECT_FALSE(full.TryTake());
  full.GiveBack();
  full.GiveBack();
  EXPECT_FALSE(full.TryTake());  // 2 open, bound 2
  full.GiveBack();
  EXPECT_TRUE(full.TryTake());
}

}  // namespace
}  // namespace dravik::daemon
