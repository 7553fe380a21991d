// The row-wise history: each point's samples come back exactly as pushed,
// oldest first, through wrap-around, for any capacity, with a request that
// failed and a point that did not decode in a row of good ones.
#include "dravikd/history_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dravikd/fleet_state.h"

namespace dravik::daemon {
namespace {

bool Same(const PointSample& a, const PointSample& b) {
  const bool values = (std::isnan(a.value) && std::isnan(b.value)) || a.value == b.value;
  return a.time == b.time && values && a.status == b.status;
}

// Two requests: points 0, 2, 1 (in that order in a row) and point 3 alone;
// point 4 is read by no request.
const std::vector<std::vector<std::size_t>> kRequests = {{0, 2, 1}, {3}};

// Poll `n`'s samples of request `r`: a failure every fifth poll, and at
// every third poll of request 0 one of its points did not decode, a
// different one each time (so that a row reusing a slot has its own).
std::vector<PointSample> Row(std::size_t r, int n) {
  std::vector<PointSample> row;
  const std::size_t points = kRequests[r].size();
  for (std::size_t i = 0; i < points; ++i) {
    PointSample s{1000.0 + n + 0.25 * static_cast<double>(r),
                  100.0 * n + static_cast<double>(kRequests[r][i]) + 0.125, 0};
    if (n % 5 == 4) {
      s.status = 104;
      s.value = std::nan("");
    } else if (r == 0 && n % 3 == 1 && i == static_cast<std::size_t>(n / 3) % points) {
      s.status = 11;
      s.value = std::nan("");
    }
    row.push_back(s);
  }
  return row;
}

TEST(HistoryRing, EachPointGetsItsSamplesBackOldestFirst) {
  const struct {
    std::size_t capacity;
    int polls;
  } cases[] = {{0, 3}, {1, 0}, {1, 1}, {1, 6}, {4, 3}, {4, 4}, {4, 11}, {60, 59}, {60, 200}};
  for (const auto& c : cases) {
    HistoryRing ring(c.capacity, 5, kRequests);
    std::vector<std::vector<PointSample>> want(5);
    for (int n = 0; n < c.polls; ++n) {
      for (std::size_t r = 0; r < kRequests.size(); ++r) {
        const std::vector<PointSample> row = Row(r, n);
        ASSERT_TRUE(ring.Push(r, row));
        for (std::size_t i = 0; i < row.size(); ++i) {
          want[kRequests[r][i]].push_back(row[i]);
        }
      }
    }
    for (std::size_t p = 0; p < 5; ++p) {
      std::vector<PointSample>& w = want[p];
      if (w.size() > c.capacity) {
        w.erase(w.begin(), w.end() - static_cast<std::ptrdiff_t>(c.capacity));
      }
      const std::vector<PointSample> got = ring.Samples(p);
      ASSERT_EQ(got.size(), w.size()) << c.capacity << " " << c.polls << " point " << p;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(Same(got[k], w[k]))
            << c.capacity << " " << c.polls << " point " << p << " sample " << k << ": "
            << got[k].time << " " << got[k].value << " " << got[k].status;
      }
    }
    EXPECT_EQ(ring.rows(0), std::min<std::size_t>(c.capacity, c.polls));
    if (c.capacity == 0) {
      EXPECT_EQ(ring.bytes(), 0U);
    }
  }
}

TEST(HistoryRing, RefusesWhatDoesNotFitARow) {
  HistoryRing ring(3, 5, kRequests);
  std::vector<PointSample> row = Row(0, 0);
  const struct {
    const char* what;
    std::vector<PointSample> samples;
    std::size_t request;
  } cases[] = {
      {"too few samples", {row[0], row[1]}, 0},
      {"a time of its own", {row[0], {row[1].time + 1, 1.0, 0}, row[2]}, 0},
      {"a third status",
       {{row[0].time, 0.0, 0}, {row[0].time, 0.0, 11}, {row[0].time, 0.0, 104}},
       0},
      {"no such request", {row[0]}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ring.Push(c.request, c.samples)) << c.what;
  }
  EXPECT_TRUE(ring.Samples(0).empty());
  EXPECT_TRUE(ring.Samples(4).empty());  // read by no request
  ASSERT_TRUE(ring.Push(0, row));
  ASSERT_EQ(ring.Samples(2).size(), 1U);
  EXPECT_TRUE(Same(ring.Samples(2)[0], row[1]));
}

// Sized to its rows: 60 polls of ten u16 points in one request take 60
// times, 120 statuses, 600 values of 2 bytes, the ten columns' places and
// 120 flag bytes; a column of values that need 8 bytes takes 8 a row.
TEST(HistoryRing, ARequestOfTenU16PointsKeepsSixtyPollsInUnderThreeKiB) {
  std::vector<std::size_t> ten(10);
  for (std::size_t i = 0; i < ten.size(); ++i) {
    ten[i] = i;
  }
  HistoryRing ring(60, 10, {ten});
  const std::size_t narrow = 60 * 8 + 120 * 4 + 600 * 2 + 10 * 8 + 120U;
  EXPECT_EQ(ring.bytes(), narrow);
  EXPECT_LT(ring.bytes(), 3U * 1024);
  std::vector<PointSample> row(10, PointSample{1.0, 65535.0, 0});
  ASSERT_TRUE(ring.Push(0, row));
  EXPECT_EQ(ring.bytes(), narrow);
  row[3].value = 0.1;
  ASSERT_TRUE(ring.Push(0, row));
  EXPECT_EQ(ring.bytes(), narrow + std::size_t{60} * 6);
}

// Every value comes back as pushed, whatever width its column has come to:
// each case pushes its values in turn to one point (beside a u16 one), so a
// column widens in the middle of what it holds; a failed sample reads back
// NaN whatever value came with it.
TEST(HistoryRing, EveryValueComesBackExactlyAsItsColumnWidens) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::vector<double> values;
    std::size_t width;  // bytes a row the column ends at
  } cases[] = {
      {"u16 range", {0.0, 1.0, 4660.0, 65535.0}, 2},
      {"a negative zero", {7.0, -0.0, 0.0}, 4},
      {"past u16", {65535.0, 65536.0, 12.0}, 4},
      {"negative whole numbers", {3.0, -1.0, -32768.0}, 4},
      {"halves and infinities", {1.0, 0.5, -inf, inf, 2.0}, 4},
      {"NaN (text)", {5.0, nan, 6.0}, 4},
      {"a tenth", {1.0, 0.1, 65535.0, 0.5}, 8},
      {"past a float's integers", {16777217.0, 2.0}, 8},
      {"a u64", {18446744073709549568.0, 1.0}, 8},
      {"a float widened to a double", {0.5, 1e300, 0.25, -0.0}, 8},
  };
  for (const auto& c : cases) {
    const std::size_t polls = c.values.size() + 1;
    HistoryRing ring(polls, 2, {{0, 1}});
    const std::size_t narrow = ring.bytes();
    std::vector<PointSample> want;
    for (std::size_t n = 0; n < c.values.size(); ++n) {
      const std::vector<PointSample> row = {{10.0 + n, 100.0 + n, 0}, {10.0 + n, c.values[n], 0}};
      ASSERT_TRUE(ring.Push(0, row));
      want.push_back(row[1]);
    }
    // A failed request: its values are not kept.
    ASSERT_TRUE(ring.Push(0, std::vector<PointSample>{{99.0, 3.0, 104}, {99.0, 0.1, 104}}));
    want.push_back({99.0, nan, 104});
    const std::vector<PointSample> got = ring.Samples(1);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_TRUE(Same(got[k], want[k])) << c.what << " sample " << k << ": " << got[k].value;
      EXPECT_EQ(std::signbit(got[k].value), std::signbit(want[k].value)) << c.what << " " << k;
    }
    const std::vector<PointSample> other = ring.Samples(0);
    ASSERT_EQ(other.size(), polls) << c.what;
    for (std::size_t n = 0; n + 1 < polls; ++n) {
      EXPECT_EQ(other[n].value, 100.0 + static_cast<double>(n)) << c.what;
    }
    EXPECT_TRUE(std::isnan(other.back().value)) << c.what;
    EXPECT_EQ(ring.bytes(), narrow + polls * (c.width - 2)) << c.what;
  }
}

// The rings of recent errors and writes hold nothing until their first
// item, then keep the last `capacity` in order.
TEST(HistoryRing, ARecordsRingsAreEmptyUntilTheirFirstItem) {
  const struct {
    std::size_t capacity;
    int pushed;
    std::vector<int> kept;
  } cases[] = {{16, 0, {}}, {16, 1, {0}}, {5, 5, {0, 1, 2, 3, 4}}, {5, 13, {8, 9, 10, 11, 12}}};
  for (const auto& c : cases) {
    Ring<int> ring(c.capacity);
    for (int i = 0; i < c.pushed; ++i) {
      ring.Push(i);
    }
    EXPECT_EQ(ring.Items(), c.kept) << c.capacity << " " << c.pushed;
    EXPECT_EQ(ring.allocated() == 0, c.pushed == 0) << c.capacity << " " << c.pushed;
    EXPECT_LE(ring.allocated(), c.capacity);
  }
}

}  // namespace
}  // namespace dravik::daemon
