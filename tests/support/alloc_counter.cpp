// Defines malloc, calloc, realloc and free in the executable that links this
// file, so that every call in the process (the module's, GLib's, the C++
// runtime's) comes here first; each is counted and handed to glibc's own
// implementation. Sanitizer builds keep their allocator and count nothing.
#include "tests/support/alloc_counter.h"

#include <glib.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRAVIK_ALLOC_COUNTER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DRAVIK_ALLOC_COUNTER 0
#endif
#endif
#ifndef DRAVIK_ALLOC_COUNTER
#define DRAVIK_ALLOC_COUNTER 1
#endif

namespace {

// Plain atomics with static initialisation: no constructor has to run before
// the first allocation of the process.
std::atomic<std::uint64_t> g_mallocs{0};
std::atomic<std::uint64_t> g_callocs{0};
std::atomic<std::uint64_t> g_reallocs{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<int> g_paused{0};

}  // namespace

#if DRAVIK_ALLOC_COUNTER
namespace {

void Count(std::atomic<std::uint64_t>& counter) {
  if (g_paused.load(std::memory_order_relaxed) == 0) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {

void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  Count(g_mallocs);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Count(g_callocs);
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  Count(g_reallocs);
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  Count(g_frees);
  __libc_free(pointer);
}

}  // extern "C"
#endif

namespace dravik::testing {

bool AllocCounter::Available() {
  // Compiled in is not enough: a tool that replaces the allocator itself
  // (valgrind) takes GLib's calls before they reach the functions above.
  static const bool works = [] {
    const std::uint64_t before = Counts().total();
    g_free(g_malloc(16));
    return Counts().total() > before;
  }();
  return DRAVIK_ALLOC_COUNTER != 0 && works;
}

void AllocCounter::Reset() {
  g_mallocs.store(0, std::memory_order_relaxed);
  g_callocs.store(0, std::memory_order_relaxed);
  g_reallocs.store(0, std::memory_order_relaxed);
  g_frees.store(0, std::memory_order_relaxed);
}

AllocCounts AllocCounter::Counts() {
  AllocCounts counts;
  counts.mallocs = g_mallocs.load(std::memory_order_relaxed);
  counts.callocs = g_callocs.load(std::memory_order_relaxed);
  counts.reallocs = g_reallocs.load(std::memory_order_relaxed);
  counts.frees = g_frees.load(std::memory_order_relaxed);
  return counts;
}

PausedAllocCounter::PausedAllocCounter() { g_paused.fetch_add(1, std::memory_order_relaxed); }

PausedAllocCounter::~PausedAllocCounter() { g_paused.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace dravik::testing
