// A device's counters as JSON: each member carries its own counter (the
// stats file and the JSON API both write them through this).
#include "dravikd/counters_json.h"

#include <gtest/gtest.h>

namespace dravik::daemon {
namespace {

TEST(CountersJson, EachMemberCarriesItsOwnCounter) {
  DeviceCounters c;
  c.polls = 1;
  c.successes = 2;
  c.failures = 3;
  c.requests = 4;
  c.request_failures = 5;
  c.retries = 6;
  c.overruns = 7;
  c.on_time = 8;
  c.probes = 9;
  c.fenced_slots = 14;
  c.failures_by_status = {{"receive timeout", 11}, {"bad CRC", 10}};
  c.exceptions_by_code = {{6, 13}, {2, 12}};
  c.latency.Add(0.002);  // not among these members: each document writes its own
  common::JsonWriter b;
  b.BeginObject();
  AddCounterMembers(b, c);
  b.EndObject();
  EXPECT_EQ(b.text(), R"({"polls":1,"successes":2,"failures":3,"requests":4,"request_failures":5,)"
                      R"("retries":6,"overruns":7,"on_time":8,"probes":9,"fenced_slots":14,)"
                      R"("failures_by_status":{"bad CRC":10,"receive timeout":11},)"
                      R"("exceptions_by_code":{"2":12,"6":13}})");
  // None counted yet: the maps are there, empty.
  common::JsonWriter empty;
  empty.BeginObject();
  AddCounterMembers(empty, DeviceCounters{});
  empty.EndObject();
  EXPECT_EQ(empty.text(),
            R"({"polls":0,"successes":0,"failures":0,"requests":0,"request_failures":0,)"
            R"("retries":0,"overruns":0,"on_time":0,"probes":0,"fenced_slots":0,)"
            R"("failures_by_status":{},)"
            R"("exceptions_by_code":{}})");
}

}  // namespace
}  // namespace dravik::daemon
