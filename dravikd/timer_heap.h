// A min-heap of deadlines in which each entry knows its place: an owner
// holds one hook and is in a heap at most once, so that a wait that ends
// before its deadline (an answer, a wake) takes its timer out at once
// instead of leaving it to be found stale at its deadline, and an owner
// that goes away takes its timer with it in O(log n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace dravik::daemon {

template <typename Owner>
struct TimerHook {
  static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
  Owner* owner = nullptr;
  std::int64_t at = 0;
  std::size_t index = kNotQueued;  // its place in the heap that holds it
};

template <typename Owner>
class TimerHeap {
 public:
  using Hook = TimerHook<Owner>;
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  // Queues `hook` for `at`, or moves it there when this heap holds it.
  void Set(Hook* hook, std::int64_t at) {
    if (!Holds(hook)) {
      hook->index = heap_.size();
      heap_.push_back(hook);
    }
    hook->at = at;
    Up(Down(hook->index));
  }
  // Takes `hook` out; nothing when this heap does not hold it.
  void Cancel(Hook* hook) {
    if (!Holds(hook)) {
      return;
    }
    const std::size_t at = hook->index;
    hook->index = Hook::kNotQueued;
    Hook* last = heap_.back();
    heap_.pop_back();
    if (last != hook) {
      Place(last, at);
      Up(Down(at));
    }
  }
  // The earliest deadline, kNone when empty.
  [[nodiscard]] std::int64_t next_at() const { return heap_.empty() ? kNone : heap_[0]->at; }
  // The owner of the earliest timer due by `now`, taken out; null if none.
  Owner* PopDue(std::int64_t now) {
    if (heap_.empty() || heap_[0]->at > now) {
      return nullptr;
    }
    Hook* top = heap_[0];
    Cancel(top);
    return top->owner;
  }
  [[nodiscard]] bool Holds(const Hook* hook) const {
    return hook->index < heap_.size() && heap_[hook->index] == hook;
  }
  [[nodiscard]] std::size_t size() const { return heap_.size(); }

 private:
  void Place(Hook* hook, std::size_t at) {
    heap_[at] = hook;
    hook->index = at;
  }
  // Moves the entry at `at` towards the root while it is earlier than its
  // parent; returns where it ends.
  std::size_t Up(std::size_t at) {
    Hook* hook = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent]->at <= hook->at) {
        break;
      }
      Place(heap_[parent], at);
      at = parent;
    }
    Place(hook, at);
    return at;
  }
  // Moves the entry at `at` towards the leaves while a child is earlier;
  // returns where it ends.
  std::size_t Down(std::size_t at) {
    Hook* hook = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) {
        break;
      }
      if (child + 1 < heap_.size() && heap_[child + 1]->at < heap_[child]->at) {
        ++child;
      }
      if (heap_[child]->at >= hook->at) {
        break;
      }
      Place(heap_[child], at);
      at = child;
    }
    Place(hook, at);
    return at;
  }

  std::vector<Hook*> heap_;
};

}  // namespace dravik::daemon
