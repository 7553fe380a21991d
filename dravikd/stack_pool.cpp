#include "dravikd/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace dravik::daemon {
namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

StackPool::StackPool(std::size_t stack_bytes, std::size_t max_stacks, std::size_t warm_stacks)
    : usable_((std::max(stack_bytes, std::size_t{16384}) + PageSize() - 1) / PageSize() *
              PageSize()),
      max_stacks_(std::max<std::size_t>(max_stacks, 1)),
      warm_stacks_(warm_stacks) {}

StackPool::~StackPool() {
  for (const auto& s : all_) {
    munmap(s->base, s->mapped);
  }
}

StackPool::Stack* StackPool::Take() {
  Stack* s = nullptr;
  if (!warm_.empty()) {
    s = warm_.back();
    warm_.pop_back();
  } else if (!cold_.empty()) {
    s = cold_.back();
    cold_.pop_back();
  } else if (all_.size() < max_stacks_) {
    const std::size_t page = PageSize();
    const std::size_t mapped = usable_ + page;
    void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    // The lowest page stays inaccessible: a stack that overflows faults
    // there instead of writing over its neighbour (with
    // -fstack-clash-protection no frame can step over it).
    if (base != MAP_FAILED && mprotect(base, page, PROT_NONE) != 0) {
      munmap(base, mapped);
      base = MAP_FAILED;
    }
    if (base == MAP_FAILED) {
      ++counters_.map_failures;
      g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                       "cannot map a fiber's stack (%s): %zu stack(s) mapped, a line waits",
                       std::strerror(errno), all_.size());
      return nullptr;
    }
    all_.push_back(std::make_unique<Stack>(Stack{base, mapped, usable_, false}));
    s = all_.back().get();
    ++counters_.mapped;
  } else {
    return nullptr;
  }
  s->in_use = true;
  ++counters_.in_use;
  counters_.peak_in_use = std::max(counters_.peak_in_use, counters_.in_use);
  counters_.warm = warm_.size();
  counters_.cold = cold_.size();
  return s;
}

void StackPool::Give(Stack* stack) {
  if (!stack->in_use) {
    g_error("a fiber's stack was given back to its pool twice");
  }
  stack->in_use = false;
  --counters_.in_use;
#if defined(__SANITIZE_ADDRESS__)
  // The frames left on it (a step ends by switching away, never by
  // returning) are dead: the next step's frames must not meet their poison.
  __asan_unpoison_memory_region(stack->low(), stack->usable);
#endif
  if (warm_.size() < warm_stacks_) {
    warm_.push_back(stack);
  } else {
    madvise(stack->low(), stack->usable, MADV_DONTNEED);
    ++counters_.given_back;
    cold_.push_back(stack);
  }
  counters_.warm = warm_.size();
  counters_.cold = cold_.size();
}

}  // namespace dravik::daemon
