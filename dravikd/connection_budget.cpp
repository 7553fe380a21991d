/*
 * Counts open connections against a bound using atomics alone, without a lock, and derives that
 * bound from the process's open file limit.
 */
#include "dravikd/connection_budget.h"

#include <algorithm>

namespace dravik::daemon {

bool ConnectionBudget::TryTake() {
  const int limit = limit_.load();
  int open = open_.load();
  // A failed exchange reloads `open`, so the bound is tested again: with 9 of 10 taken, two racing
  // callers cannot both get the last place.
  do {
    if (limit > 0 && open >= limit) {
      return false;
    }
  } while (!open_.compare_exchange_weak(open, open + 1));
  return true;
}

void ConnectionBudget::GiveBack() { open_.fetch_sub(1); }

void ConnectionBudget::Withhold(int descriptors) {
  int limit = limit_.load();
  // Zero means no bound and must stay zero; a limit of 3 less 5 becomes 1, not a negative.
  while (limit > 0 && !limit_.compare_exchange_weak(limit, std::max(1, limit - descriptors))) {
  }
}

DescriptorPlan PlanDescriptors(std::uint64_t files, bool unlimited, std::size_t devices) {
  constexpr std::uint64_t kLeast = 16;
  constexpr std::uint64_t kMost = 256;
  DescriptorPlan plan;
  // 1024 files reserve 128 and leave 896; 64 files reserve 16, not 8, and leave 48.
  plan.reserve = static_cast<std::size_t>(unlimited ? kMost : std::clamp(files / 8, kLeast, kMost));
  plan.needed = devices + plan.reserve;
  if (unlimited) {
    return plan;
  }
  // At least one: a limit below the reserve still polls (and warns).
  const std::uint64_t left = files > plan.reserve ? files - plan.reserve : 1;
  plan.device_connections = static_cast<int>(std::min<std::uint64_t>(left, 1U << 30));
  return plan;
}

ConnectionBudget& DeviceConnections() {
  static ConnectionBudget budget;
  return budget;
}

}  // namespace dravik::daemon
