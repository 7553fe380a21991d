/*
 * Sets the owner LineOwner computes for a line against the holder shown in the view, and sorts the
 * line into a step; no state is kept between calls.
 */
#include "dravikd/cluster/ownership_plan.h"

#include <set>

#include "dravikd/cluster/rendezvous.h"

namespace dravik::daemon::cluster {

OwnershipSteps PlanOwnership(const std::string& me, bool lease_alive,
                             const std::vector<ClusterLine>& lines, const ClusterView& view) {
  OwnershipSteps steps;
  if (!lease_alive) {
    return steps;
  }
  std::set<std::string> in_fleet;
  for (const ClusterLine& line : lines) {
    in_fleet.insert(line.name);
    const std::optional<std::string> owner = LineOwner(line.name, line.pinned, view.members);
    const auto held = view.holders.find(line.name);
    const bool mine = owner && *owner == me;
    if (held != view.holders.end()) {
      if (held->second == me) {
        (mine ? steps.run : steps.release).push_back(line.name);
      }
      continue;  // another instance's until it lets go or its lease ends
    }
    // Reached only while the key is absent, so a new owner waits: if b holds a line that a now
    // owns, b's plan releases it, and a acquires it once a view shows no holder.
    if (mine) {
      steps.acquire.push_back(line.name);
    } else if (!owner && LineOwner(line.name, std::nullopt, view.members) == me) {
      // With no members LineOwner gives nullopt, which never equals `me`, so nothing is listed.
      steps.offline.push_back(line.name);
    }
  }
  for (const auto& [line, holder] : view.holders) {
    if (holder == me && in_fleet.count(line) == 0) {
      steps.release.push_back(line);  // removed from the fleet
    }
  }
  return steps;
}

}  // namespace dravik::daemon::cluster
