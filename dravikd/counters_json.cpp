/*
 * Writes one device's counters into an object the caller has already opened, flat counts first,
 * then two nested objects filled from maps.
 */
#include "dravikd/counters_json.h"

#include <string>

namespace dravik::daemon {

void AddCounterMembers(common::JsonWriter& b, const DeviceCounters& c) {
  b.Member("polls", c.polls);
  b.Member("successes", c.successes);
  b.Member("failures", c.failures);
  b.Member("requests", c.requests);
  b.Member("request_failures", c.request_failures);
  b.Member("retries", c.retries);
  b.Member("overruns", c.overruns);
  b.Member("on_time", c.on_time);
  b.Member("probes", c.probes);
  b.Member("fenced_slots", c.fenced_slots);
  // Written even when the map is empty, so the key is present with {}.
  b.Key("failures_by_status").BeginObject();
  for (const auto& [status, count] : c.failures_by_status) {
    b.Member(status, count);
  }
  b.EndObject();
  b.Key("exceptions_by_code").BeginObject();
  for (const auto& [code, count] : c.exceptions_by_code) {
    b.Member(std::to_string(code), count);
  }
  // Closes only the nested object; the caller's stays open, and StatsJson goes on to add its
  // latency sum there.
  b.EndObject();
}

}  // namespace dravik::daemon
