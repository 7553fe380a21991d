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

}  // namespace
}  // namespace dravik::daemon
