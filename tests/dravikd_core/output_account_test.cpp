// An output's account: written + lost stays equal to the readings handed,
// also when the stop leaves a writer held inside a system call.
#include "dravikd/output_account.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dravik::daemon {
namespace {

std::uint64_t LostSum(const OutputSnapshot& s) {
  std::uint64_t n = 0;
  for (const auto& [reason, count] : s.lost) {
    n += count;
  }
  return n;
}

TEST(OutputAccount, ClosingLosesWhatIsOpenAndIgnoresTheWriterAfterwards) {
  OutputAccount account("jsonl", "/var/log/dravikd/out.jsonl");
  account.Handed(10);
  account.Written(4);
  account.Lost(lost::kBlocked, 1);
  account.SetQueued(5);
  account.CloseLosingTheRest(lost::kWriteStuck);

  OutputSnapshot s = account.Snapshot();
  EXPECT_EQ(s.readings, 10U);
  EXPECT_EQ(s.written, 4U);
  EXPECT_EQ(s.lost.at(lost::kBlocked), 1U);
  EXPECT_EQ(s.lost.at(lost::kWriteStuck), 5U);
  EXPECT_EQ(s.queued, 0U);

  // The held write returns after all: what the writer counts now would
  // count those readings twice.
  account.Written(3);
  account.Lost(lost::kStopped, 2);
  account.SetQueued(2);
  account.Handed(1);
  account.CloseLosingTheRest(lost::kStopped);
  s = account.Snapshot();
  EXPECT_EQ(s.written + LostSum(s), s.readings);
  EXPECT_EQ(s.readings, 10U);
  EXPECT_EQ(s.written, 4U);
  EXPECT_EQ(s.lost.count(lost::kStopped), 0U);
  EXPECT_EQ(s.queued, 0U);
}

TEST(OutputAccount, ClosingASettledAccountLosesNothing) {
  OutputAccount account("csv", "-");
  account.Handed(6);
  account.Written(5);
  account.Lost(lost::kQueueFull, 1);
  account.CloseLosingTheRest(lost::kWriteStuck);
  const OutputSnapshot s = account.Snapshot();
  EXPECT_EQ(s.lost.count(lost::kWriteStuck), 0U);
  EXPECT_EQ(s.written + LostSum(s), 6U);
}

}  // namespace
}  // namespace dravik::daemon
