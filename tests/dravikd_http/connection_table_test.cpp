// The HTTP side's connection bookkeeping: each phase's bound, and which
// connection makes room at the cap.
#include "dravikd/http/connection_table.h"

#include <gtest/gtest.h>

namespace dravik::daemon::http {
namespace {

constexpr std::int64_t kS = 1'000'000;

TEST(ConnectionBounds, EachPhaseHasItsBound) {
  ConnectionBounds bounds;
  bounds.header_us = 10 * kS;
  bounds.keep_alive_us = 20 * kS;
  bounds.max_pending_events = 8;
  struct Case {
    const char* what;
    ConnectionRecord record;
    std::int64_t now_us;
    bool outlived;
  };
  using P = ConnectionPhase;
  const Case cases[] = {
      {"headers within the bound", {P::kFirstRequest, 0, 0}, 10 * kS, false},
      {"headers past the bound", {P::kFirstRequest, 0, 0}, 10 * kS + 1, true},
      {"an answer making progress", {P::kServing, 5 * kS, 0}, 15 * kS, false},
      {"an answer stalled", {P::kServing, 5 * kS, 0}, 15 * kS + 1, true},
      {"kept alive within the bound", {P::kKeptAlive, 0, 0}, 20 * kS, false},
      {"kept alive past the bound", {P::kKeptAlive, 0, 0}, 20 * kS + 1, true},
      {"a stream keeping up, long open", {P::kStreaming, 0, 0}, 3600 * kS, false},
      {"a stream with an event waiting", {P::kStreaming, 0, 1}, 10 * kS, false},
      {"a stream whose event waits too long", {P::kStreaming, 0, 1}, 10 * kS + 1, true},
      {"a stream with the most events waiting", {P::kStreaming, 0, 8}, 0, false},
      {"a stream with one event too many", {P::kStreaming, 0, 9}, 0, true},
      {"closing, however long", {P::kClosing, 0, 0}, 3600 * kS, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outlived(c.record, c.now_us, bounds), c.outlived) << c.what;
  }
}

TEST(ConnectionTable, TheIdlestMakesRoom) {
  int a = 0;
  int b = 0;
  int c = 0;
  int d = 0;
  ConnectionTable table;
  table.Add(&a, 0);
  table.Add(&b, 1 * kS);
  table.Add(&c, 1 * kS);
  table.Add(&d, 2 * kS);
  // a, accepted first, has waited longest.
  EXPECT_EQ(table.Idlest(3 * kS), &a);
  // a live stream that keeps up is not idle, however old.
  table.Enter(&a, ConnectionPhase::kStreaming, 0);
  EXPECT_EQ(table.Idlest(3 * kS), &b) << "of two equally idle, the one accepted first";
  // progress makes a connection young again; a closing one is never chosen.
  table.Find(&b)->since_us = 3 * kS;
  table.Enter(&c, ConnectionPhase::kClosing, 0);
  EXPECT_EQ(table.Idlest(3 * kS), &d);
  // a stream that does not read its events is idle since its first waited.
  table.Find(&a)->pending_events = 2;
  EXPECT_EQ(table.Idlest(3 * kS), &a);
  // a closing connection keeps its phase.
  table.Enter(&c, ConnectionPhase::kServing, 3 * kS);
  EXPECT_EQ(table.Find(&c)->phase, ConnectionPhase::kClosing);
  table.Remove(&c);
  EXPECT_EQ(table.Find(&c), nullptr);
  EXPECT_EQ(table.size(), 3U);
  table.Enter(&a, ConnectionPhase::kClosing, 0);
  table.Enter(&b, ConnectionPhase::kClosing, 0);
  table.Enter(&d, ConnectionPhase::kClosing, 0);
  EXPECT_FALSE(table.Idlest(3 * kS).has_value());
}

TEST(ConnectionTable, OutlivedNamesEveryConnectionPastItsBound) {
  int a = 0;
  int b = 0;
  int c = 0;
  ConnectionTable table;
  table.Add(&a, 0);
  table.Add(&b, 8 * kS);
  table.Add(&c, 0);
  table.Enter(&c, ConnectionPhase::kStreaming, 0);
  const ConnectionBounds bounds;
  const auto outlived = table.Outlived(11 * kS, bounds);
  ASSERT_EQ(outlived.size(), 1U);
  EXPECT_EQ(outlived[0], &a);
}

}  // namespace
}  // namespace dravik::daemon::http
