// The stacks of one event loop's fibers. A line's fiber holds a stack only
// while it runs a step (a poll, a write, a change applied): between steps
// it keeps its state on the heap and no stack, so the stacks in use follow
// the steps in flight, not the lines. A stack is mapped once, with a guard
// page below it, and reused; at most `max_stacks` are mapped (the bound: a
// step that finds none free waits for one, see FiberLoop). Of the free
// stacks, `warm_stacks` keep their touched pages for the next step; every
// other stack given back gives its pages back to the system
// (MADV_DONTNEED), so that the memory resident in stacks follows the
// largest number of steps in flight lately only up to that mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dravik::daemon {

class StackPool {
 public:
  struct Stack {
    void* base = nullptr;    // the mapping, its guard page first
    std::size_t mapped = 0;  // bytes, the guard page included
    std::size_t usable = 0;  // bytes above the guard page
    bool in_use = false;
    [[nodiscard]] void* low() const { return static_cast<char*>(base) + (mapped - usable); }
    [[nodiscard]] void* top() const { return static_cast<char*>(base) + mapped; }
  };
  struct Counters {
    std::size_t mapped = 0;  // stacks mapped (in use and free)
    std::size_t in_use = 0;
    std::size_t peak_in_use = 0;
    std::size_t warm = 0;            // free, pages kept
    std::size_t cold = 0;            // free, pages given back
    std::uint64_t given_back = 0;    // stacks whose pages went back to the system
    std::uint64_t map_failures = 0;  // a stack the system refused to map
  };

  // `stack_bytes` rounded up to whole pages, at least 16 KiB.
  StackPool(std::size_t stack_bytes, std::size_t max_stacks, std::size_t warm_stacks);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // A free stack (a warm one first), a new one below the bound, or null:
  // every stack is in use at the bound, or the system refused a mapping.
  Stack* Take();
  // Back to the pool; a stack given back twice ends the process (a fiber
  // would run on a stack another one uses).
  void Give(Stack* stack);
  [[nodiscard]] const Counters& counters() const { return counters_; }
  [[nodiscard]] std::size_t max_stacks() const { return max_stacks_; }
  [[nodiscard]] std::size_t usable_bytes() const { return usable_; }

 private:
  std::size_t usable_;
  std::size_t max_stacks_;
  std::size_t warm_stacks_;
  std::vector<std::unique_ptr<Stack>> all_;
  std::vector<Stack*> warm_;  // taken last in, first out: the most recently touched first
  std::vector<Stack*> cold_;
  Counters counters_;
};

}  // namespace dravik::daemon
