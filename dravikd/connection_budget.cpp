#include "dravikd/connection_budget.h"

namespace dravik::daemon {

bool ConnectionBudget::TryTake() {
  const int limit = limit_.load();
  int open = open_.load();
  do {
    if (limit > 0 && open >= limit) {
      return false;
    }
  } while (!open_.compare_exchange_weak(open, open + 1));
  return true;
}

void ConnectionBudget::GiveBack() { open_.fetch_sub(1); }

ConnectionBudget& DeviceConnections() {
  static ConnectionBudget budget;
  return budget;
}

}  // namespace dravik::daemon
