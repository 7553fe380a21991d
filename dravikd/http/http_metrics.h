// The HTTP side's own families on /metrics: its connections and what it did
// to the clients that overstayed or misbehaved. Rendered after the fleet's
// families (their names are its own).
#pragma once

#include <cstdint>
#include <string>

namespace dravik::daemon::http {

struct HttpMetrics {
  std::uint64_t connections = 0;      // open now
  std::uint64_t max_connections = 0;  // the cap
  std::uint64_t timed_out = 0;
  std::uint64_t evicted = 0;
  std::uint64_t bodies_refused = 0;
  std::uint64_t accept_failures = 0;
};

std::string RenderHttpMetrics(const HttpMetrics& metrics);

}  // namespace dravik::daemon::http
