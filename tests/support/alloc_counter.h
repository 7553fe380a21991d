// Counts the heap calls (malloc, calloc, realloc, free) the running process
// makes, for allocation tests and benchmarks. The counting comes from
// tests/support/alloc_counter.cpp, which defines those four functions in the
// executable that links it; GLib's g_malloc family ends in them too.
//
//   AllocCounter::Reset();
//   RunSomething();
//   EXPECT_EQ(AllocCounter::Calls(), 0u);
//
// Calls made while a PausedAllocCounter is alive on any thread are not
// counted: a test host's own bookkeeping stays out of the figures of the code
// it calls.
#pragma once

#include <cstdint>

namespace dravik::testing {

struct AllocCounts {
  std::uint64_t mallocs = 0;
  std::uint64_t callocs = 0;
  std::uint64_t reallocs = 0;
  std::uint64_t frees = 0;  // free(NULL) included

  [[nodiscard]] std::uint64_t total() const { return mallocs + callocs + reallocs + frees; }
};

class AllocCounter {
 public:
  // False when the calls do not reach the counter: a sanitizer build or
  // valgrind brings its own allocator. Counts then stay 0.
  static bool Available();
  static void Reset();
  static AllocCounts Counts();
  static std::uint64_t Calls() { return Counts().total(); }
};

class PausedAllocCounter {
 public:
  PausedAllocCounter();
  ~PausedAllocCounter();
  PausedAllocCounter(const PausedAllocCounter&) = delete;
  PausedAllocCounter& operator=(const PausedAllocCounter&) = delete;
};

}  // namespace dravik::testing
