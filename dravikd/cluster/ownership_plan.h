// What one instance does with each line, from what etcd shows: a pure
// function of the instance's name, whether its lease is known to be alive,
// the fleet's lines, the live members and who holds each line's key.
//
// A line is polled only by the instance that holds its key under a live
// lease; a key is taken only while absent, and let go only by its holder,
// after its exchange in flight. So no line ever has two masters: a handover
// is release, then acquire, never both at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dravik::daemon::cluster {

struct ClusterLine {
  std::string name;
  std::optional<std::string> pinned;  // "instance" on the line
};

struct ClusterView {
  std::vector<std::string> members;            // live members, by their member keys
  std::map<std::string, std::string> holders;  // line -> the instance holding its key
};

struct OwnershipSteps {
  std::vector<std::string> run;      // held by this instance and its own: poll
  std::vector<std::string> acquire;  // its own, key absent: take the key, then poll
  std::vector<std::string> release;  // held, but another member's or gone: stop, then let go
  // Lines nobody holds or may own (pinned to an instance that is not a
  // member): their devices are offline. Listed only on the one member that
  // says so for the cluster, the line's owner by hashing alone.
  std::vector<std::string> offline;
};

// With `lease_alive` false the instance is fenced: it polls nothing and
// touches no key (they expire with its lease).
OwnershipSteps PlanOwnership(const std::string& me, bool lease_alive,
                             const std::vector<ClusterLine>& lines, const ClusterView& view);

}  // namespace dravik::daemon::cluster
