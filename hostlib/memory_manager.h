// The host's implementation of the MemoryManager operations for the three
// exchange buffers of every channel. It keeps the contract the module relies
// on: a manager owns its block only while data == base, the block never
// shrinks and grows to exactly the size asked, every resize saves count and
// size into prev_count and prev_size and clears both, and all memory comes
// from GLib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik.h"

namespace dravik::host {

// 128 zeroed bytes, owned; installs HostMemoryResize and HostMemoryFree.
// Returns 0, or -1 for a null manager.
std::int32_t HostMemoryInit(MemoryManager* manager);

// Returns -1 (changing nothing) for a null manager or one whose data is not
// its own block.
std::int32_t HostMemoryResize(MemoryManager* manager, std::uint32_t new_size, std::int32_t clear);
std::int32_t HostMemoryFree(MemoryManager* manager);

// Replaces the contents with `count` items of `size` bytes taken from
// `bytes` (count * size of them), through the manager's own resize.
// Returns the resize's result.
std::int32_t HostMemoryAssign(MemoryManager* manager, std::span<const std::uint8_t> bytes,
                              std::int32_t count, std::int32_t size);

// The count * size bytes the manager describes (empty when either is not
// positive or there is no buffer).
std::span<const std::uint8_t> HostMemoryContents(const MemoryManager& manager);

}  // namespace dravik::host
