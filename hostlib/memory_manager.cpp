#include "hostlib/memory_manager.h"

#include <glib.h>

#include <cstring>

namespace dravik::host {
namespace {

constexpr std::uint32_t kInitialBytes = 128;

bool Owned(const MemoryManager* manager) { return manager->data == manager->base; }

}  // namespace

std::int32_t HostMemoryInit(MemoryManager* manager) {
  if (manager == nullptr) {
    return -1;
  }
  auto* block = static_cast<std::uint8_t*>(g_malloc0(kInitialBytes));
  manager->data = block;
  manager->base = block;
  manager->capacity = kInitialBytes;
  manager->count = 0;
  manager->prev_count = 0;
  manager->size = 0;
  manager->prev_size = 0;
  manager->resize = HostMemoryResize;
  manager->free = HostMemoryFree;
  return 0;
}

std::int32_t HostMemoryResize(MemoryManager* manager, std::uint32_t new_size, std::int32_t clear) {
  if (manager == nullptr || !Owned(manager)) {
    return -1;
  }
  manager->prev_count = manager->count;
  manager->prev_size = manager->size;
  if (manager->capacity < new_size) {
    manager->data = static_cast<std::uint8_t*>(g_realloc(manager->data, new_size));
    manager->base = manager->data;
    manager->capacity = new_size;
  }
  if (clear != 0 && new_size != 0) {
    std::memset(manager->data, 0, new_size);
  }
  manager->count = 0;
  manager->size = 0;
  return 0;
}

std::int32_t HostMemoryFree(MemoryManager* manager) {
  if (manager == nullptr || !Owned(manager)) {
    return -1;
  }
  if (manager->capacity == 0) {
    return 0;
  }
  g_free(manager->base);
  manager->data = nullptr;
  manager->base = nullptr;
  manager->capacity = 0;
  manager->count = 0;
  manager->size = 0;
  return 0;
}

std::int32_t HostMemoryAssign(MemoryManager* manager, std::span<const std::uint8_t> bytes,
                              std::int32_t count, std::int32_t size) {
  const std::int32_t status = manager->resize(manager, static_cast<std::uint32_t>(bytes.size()), 1);
  if (status != 0) {
    return status;
  }
  if (!bytes.empty()) {
    std::memcpy(manager->data, bytes.data(), bytes.size());
  }
  manager->count = count;
  manager->size = size;
  return 0;
}

std::span<const std::uint8_t> HostMemoryContents(const MemoryManager& manager) {
  const std::int32_t count = manager.count;
  const std::int32_t size = manager.size;
  if (manager.data == nullptr || count <= 0 || size <= 0) {
    return {};
  }
  const std::size_t length = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
  if (length > manager.capacity) {
    return {};
  }
  return {manager.data, length};
}

}  // namespace dravik::host
