#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dravik::daemon {

// How many device connections may be open at once, so that the descriptors
// left serve the outputs, the stats file, the broker and the HTTP side.
// A place is taken before a connection is attempted and given back when the
// attempt leaves no connection open: lines connecting at the same moment
// (every line at start) cannot together pass the bound.
class ConnectionBudget {
 public:
  // 0: no bound (the places are still counted).
  void SetLimit(int connections) { limit_.store(connections); }
  [[nodiscard]] int limit() const { return limit_.load(); }
  [[nodiscard]] int open() const { return open_.load(); }

  // A place for one more connection, or false when every place is taken.
  [[nodiscard]] bool TryTake();
  // A taken place whose attempt left no connection, or a connection closed.
  void GiveBack();
  // Descriptors one of dravikd's own parts holds for good (an event loop's),
  // out of the devices' places: the bound shrinks, never below one.
  void Withhold(int descriptors);

 private:
  std::atomic<int> limit_{0};
  std::atomic<int> open_{0};
};

// dravikd's one budget: every device connection counts against it.
ConnectionBudget& DeviceConnections();

// How a limit of `files` open files is shared out: a reserve for dravikd
// itself (outputs, the stats file, the broker, the HTTP side) and the rest
// for device connections (of which the event loops withhold theirs as they
// start, ConnectionBudget::Withhold).
struct DescriptorPlan {
  std::size_t reserve = 0;     // an eighth of the limit, 16 to 256
  int device_connections = 0;  // the devices' bound (0: none, the limit is unbounded)
  std::size_t needed = 0;      // what the fleet would need for every device to connect
};
DescriptorPlan PlanDescriptors(std::uint64_t files, bool unlimited, std::size_t devices);

}  // namespace dravik::daemon
