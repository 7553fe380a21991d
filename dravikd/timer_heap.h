// A min-heap of deadlines in which each entry knows its place: an owner
// holds one hook and is in a heap at most once, so that a wait that ends
// before its deadline (an answer, a wake) takes its timer out at once
// instead of leaving it to be found stale at its deadline, and an owner
// that goes away takes its timer with it in O(log n).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace dravik::daemon {

template <typename Owner>
struct TimerHook {
  static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
  Owner* owner = nullptr;
  std::size_t index = kNotQueued;  // its place in the heap that holds it (its deadline is there)
};

// Four children a node and each deadline kept beside its hook in the
// heap's own array: a pop compares keys that lie together and touches an
// owner only to tell it its new place (at 5,000 timers six levels, not
// twelve, and no owner read to compare).
template <typename Owner>
class TimerHeap {
 public:
  using Hook = TimerHook<Owner>;
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  // Queues `hook` for `at`, or moves it there when this heap holds it.
  void Set(Hook* hook, std::int64_t at) {
    if (!Holds(hook)) {
      hook->index = heap_.size();
      heap_.push_back(Entry{at, hook});
    }
    heap_[hook->index].at = at;
    Up(Down(hook->index));
  }
  // Takes `hook` out; nothing when this heap does not hold it.
  void Cancel(Hook* hook) {
    if (!Holds(hook)) {
      return;
    }
    const std::size_t at = hook->index;
    hook->index = Hook::kNotQueued;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (last.hook != hook) {
      Place(last, at);
      Up(Down(at));
    }
  }
  // The earliest deadline, kNone when empty.
  [[nodiscard]] std::int64_t next_at() const { return heap_.empty() ? kNone : heap_[0].at; }
  // The owner of the earliest timer due by `now`, taken out; null if none.
  Owner* PopDue(std::int64_t now) {
    if (heap_.empty() || heap_[0].at > now) {
      return nullptr;
    }
    Hook* top = heap_[0].hook;
    Cancel(top);
    return top->owner;
  }
  [[nodiscard]] bool Holds(const Hook* hook) const {
    return hook->index < heap_.size() && heap_[hook->index].hook == hook;
  }
  [[nodiscard]] std::size_t size() const { return heap_.size(); }

 private:
  static constexpr std::size_t kWays = 4;
  struct Entry {
    std::int64_t at;
    Hook* hook;
  };
  void Place(const Entry& entry, std::size_t at) {
    heap_[at] = entry;
    entry.hook->index = at;
  }
  // Moves the entry at `at` towards the root while it is earlier than its
  // parent; returns where it ends.
  std::size_t Up(std::size_t at) {
    const Entry entry = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / kWays;
      if (heap_[parent].at <= entry.at) {
        break;
      }
      Place(heap_[parent], at);
      at = parent;
    }
    Place(entry, at);
    return at;
  }
  // Moves the entry at `at` towards the leaves while a child is earlier;
  // returns where it ends.
  std::size_t Down(std::size_t at) {
    const Entry entry = heap_[at];
    for (;;) {
      const std::size_t first = kWays * at + 1;
      if (first >= heap_.size()) {
        break;
      }
      std::size_t earliest = first;
      const std::size_t end = std::min(first + kWays, heap_.size());
      for (std::size_t c = first + 1; c < end; ++c) {
        if (heap_[c].at < heap_[earliest].at) {
          earliest = c;
        }
      }
      if (heap_[earliest].at >= entry.at) {
        break;
      }
      Place(heap_[earliest], at);
      at = earliest;
    }
    Place(entry, at);
    return at;
  }

  std::vector<Entry> heap_;
};

}  // namespace dravik::daemon
