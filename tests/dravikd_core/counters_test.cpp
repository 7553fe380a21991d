// DeviceCounters::Add: the one sum of a line's devices and of the fleet.
// Every field is summed: the binding names each of them, so a counter added
// to DeviceCounters does not compile here until the test covers it.
#include <gtest/gtest.h>

#include <cstdint>

#include "dravikd/fleet_state.h"
#include "dravikd/http/line_totals.h"

namespace dravik::daemon {
namespace {

// Counters whose every field differs from every other, scaled by `k`.
DeviceCounters Distinct(std::uint64_t k) {
  DeviceCounters c;
  // Bound by reference, so every assignment below writes into `c` itself.
  auto& [polls, successes, failures, requests, request_failures, retries, overruns, on_time, probes,
         fenced_slots, by_status, by_code, latency, writes] = c;
  polls = 1 * k;
  successes = 2 * k;
  failures = 3 * k;
  requests = 4 * k;
  request_failures = 5 * k;
  retries = 6 * k;
  overruns = 7 * k;
  on_time = 8 * k;
  probes = 9 * k;
  fenced_slots = 42 * k;
  by_status["receive timeout"] = 10 * k;
  by_code[2] = 11 * k;
  for (std::size_t i = 0; i < latency.counts.size(); ++i) {
    // Each bucket gets its own multiple, bucket 0 holding 12 * k and bucket 1 holding 13 * k, so a
    // sum that mixed up neighbouring buckets would show.
    latency.counts[i] = (12 + i) * k;
  }
  // Not the total of the buckets set above, so the count has to be summed as a field of its own.
  latency.count = 40 * k;
  latency.sum_s = 0.5 * static_cast<double>(k);
  writes[{"sp", "ok"}] = 41 * k;
  return c;
}

// Expects `got` to equal Distinct(k). Every field there is linear in `k`, so adding Distinct(1)
// and Distinct(2) must give Distinct(3): polls 1 + 2 = 3, bad receives 10 + 20 = 30.
void ExpectSum(const DeviceCounters& got, std::uint64_t k) {
  const auto& [polls, successes, failures, requests, request_failures, retries, overruns, on_time,
               probes, fenced_slots, by_status, by_code, latency, writes] = got;
  EXPECT_EQ(polls, 1 * k);
  EXPECT_EQ(successes, 2 * k);
  EXPECT_EQ(failures, 3 * k);
  EXPECT_EQ(requests, 4 * k);
  EXPECT_EQ(request_failures, 5 * k);
  EXPECT_EQ(retries, 6 * k);
  EXPECT_EQ(overruns, 7 * k);
  EXPECT_EQ(on_time, 8 * k);
  EXPECT_EQ(probes, 9 * k);
  EXPECT_EQ(fenced_slots, 42 * k);
  // Adding the same key again must grow its entry, not make a second one.
  EXPECT_EQ(by_status.size(), 1U);
  // A missing key reads as 0 and fails the comparison, where at() alone would throw and skip the
  // checks after it.
  EXPECT_EQ(by_status.count("receive timeout") != 0 ? by_status.at("receive timeout") : 0, 10 * k);
  EXPECT_EQ(by_code.size(), 1U);
  EXPECT_EQ(by_code.count(2) != 0 ? by_code.at(2) : 0, 11 * k);
  for (std::size_t i = 0; i < latency.counts.size(); ++i) {
    EXPECT_EQ(latency.counts[i], (12 + i) * k) << "latency bucket " << i;
  }
  EXPECT_EQ(latency.count, 40 * k);
  EXPECT_DOUBLE_EQ(latency.sum_s, 0.5 * static_cast<double>(k));
  EXPECT_EQ(writes.size(), 1U);
  const std::pair<std::string, std::string> sp_ok{"sp", "ok"};
  EXPECT_EQ(writes.count(sp_ok) != 0 ? writes.at(sp_ok) : 0, 41 * k);
}

TEST(DeviceCounters, AddSumsEveryField) {
  DeviceCounters sum;
  // The first Add meets empty maps and must create the entries; the second finds them there and
  // must add to them.
  sum.Add(Distinct(1));
  ExpectSum(sum, 1);
  sum.Add(Distinct(2));
  ExpectSum(sum, 3);
}

TEST(DeviceCounters, StatusesAndCodesOfDifferentNamesStayApart) {
  DeviceCounters a;
  a.failures_by_status["bad CRC"] = 2;
  a.exceptions_by_code[6] = 1;
  DeviceCounters b;
  b.failures_by_status["receive timeout"] = 3;
  b.exceptions_by_code[2] = 4;
  // Neither key of `b` is in `a` yet, so both must be inserted while those of `a` keep their
  // counts.
  a.Add(b);
  EXPECT_EQ(a.failures_by_status,
            (std::map<std::string, std::uint64_t>{{"bad CRC", 2}, {"receive timeout", 3}}));
  EXPECT_EQ(a.exceptions_by_code, (std::map<int, std::uint64_t>{{2, 4}, {6, 1}}));
}

// The HTTP side's line totals are that sum, per line.
TEST(DeviceCounters, LineTotalsAreTheSumOfTheLinesDevices) {
  FleetSnapshot fleet;
  // The factors 1, 2 and 4 give every grouping of devices a different sum, so a device counted
  // under the wrong line shows: "gw" must come to 1 + 2 = 3, "serial" to 4.
  for (const auto& [name, line, k] :
       {std::tuple{"m1", "gw", 1}, std::tuple{"m2", "gw", 2}, std::tuple{"m3", "serial", 4}}) {
    DeviceSnapshot d;
    d.name = name;
    d.line = line;
    d.counters = Distinct(static_cast<std::uint64_t>(k));
    fleet.devices.push_back(d);
  }
  const auto totals = daemon::http::SumByLine(fleet);
  ASSERT_EQ(totals.size(), 2U);
  ExpectSum(totals.at("gw").counters, 3);
  ExpectSum(totals.at("serial").counters, 4);
}

}  // namespace
}  // namespace dravik::daemon
