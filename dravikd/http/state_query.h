// The state document's query: which devices it holds and which page of
// them. `?device=NAME`, `?line=NAME` and `?failing=1` pick devices (all that
// are given must hold), `limit=` and `offset=` page them. Without a query
// the document is the whole fleet, as the status page reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dravikd/fleet_state.h"

namespace dravik::daemon::http {

struct StateQuery {
  bool filtered = false;  // any parameter given: the paged form
  daemon::DeviceFilter filter;
  std::size_t limit = 0;  // the page's size, as the answer states it
  static constexpr std::size_t kDefaultLimit = 100;
  static constexpr std::size_t kMaxLimit = 1000;
  static constexpr std::size_t kMaxOffset = 1000000000;
};

// `raw`: the query as sent, without the "?" (null for none). False with the
// reason, in the words an answer of 400 gives.
bool ParseStateQuery(const char* raw, StateQuery* query, std::string* error);

// The path and query of the page after `query`'s, its offset `next_offset`.
std::string StatePageLink(const StateQuery& query, std::size_t next_offset);

}  // namespace dravik::daemon::http
