// Which live instance owns a line: rendezvous (highest random weight)
// hashing over the members, so that every instance, given the same members,
// deals the lines the same way without talking, and a member joining or
// leaving moves only the lines it wins or held (about 1/N of them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::daemon::cluster {

// The weight of `member` for `line`: a 64-bit hash of both, well mixed, the
// same on every machine.
std::uint64_t RendezvousWeight(std::string_view member, std::string_view line);

// The member that owns `line`. A line pinned to an instance belongs to that
// instance alone, and to no one while it is not a member (a serial port
// exists on one machine). Empty when no member may own it.
std::optional<std::string> LineOwner(std::string_view line,
                                     const std::optional<std::string>& pinned,
                                     const std::vector<std::string>& members);

}  // namespace dravik::daemon::cluster
