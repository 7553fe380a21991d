// Compile-time proof that the records cross the boundary with the layout the
// host is built against: on i386 every offset is the documented one, on
// x86_64 the same fields follow each other with 8-byte pointers.
#include <cstddef>

#include "dravik.h"

namespace {

constexpr std::size_t kPtr = sizeof(void*);
constexpr std::size_t kManager =
    4 * kPtr + std::size_t{5} * 4;  // data, resize, free, base + five integers

static_assert(sizeof(MemoryManager) == kManager);
static_assert(offsetof(MemoryManager, data) == 0);
static_assert(offsetof(MemoryManager, count) == kPtr);
static_assert(offsetof(MemoryManager, prev_count) == kPtr + 4);
static_assert(offsetof(MemoryManager, size) == kPtr + 8);
static_assert(offsetof(MemoryManager, prev_size) == kPtr + 12);
static_assert(offsetof(MemoryManager, resize) == kPtr + 16);
static_assert(offsetof(MemoryManager, free) == 2 * kPtr + 16);
static_assert(offsetof(MemoryManager, capacity) == 3 * kPtr + 16);
static_assert(offsetof(MemoryManager, base) == 3 * kPtr + 20);

static_assert(offsetof(DeviceContext, result) == 36);
static_assert(offsetof(DeviceContext, request) == 36 + kManager);
static_assert(offsetof(DeviceContext, response) == 36 + 2 * kManager);
static_assert(offsetof(DeviceContext, host_area1) == 36 + 3 * kManager);
static_assert(offsetof(DeviceContext, self) == 53 + 3 * kManager);
static_assert(offsetof(DeviceContext, send) == 53 + 3 * kManager + kPtr);
static_assert(offsetof(DeviceContext, recv) == 53 + 3 * kManager + 2 * kPtr);
static_assert(offsetof(DeviceContext, flush) == 53 + 3 * kManager + 3 * kPtr);
static_assert(offsetof(DeviceContext, host_area2) == 53 + 3 * kManager + 4 * kPtr);
static_assert(offsetof(DeviceContext, params) == 61 + 3 * kManager + 4 * kPtr);
static_assert(sizeof(DeviceContext) == 61 + 3 * kManager + 5 * kPtr);

static_assert(sizeof(Segment) == kPtr + 8);
static_assert(offsetof(Segment, length) == kPtr);
static_assert(offsetof(Segment, reserved) == kPtr + 4);

static_assert(sizeof(ChannelRecord) == 4 * kPtr);
static_assert(offsetof(ChannelRecord, port_settings) == kPtr);
static_assert(offsetof(ChannelRecord, transit) == 3 * kPtr);

static_assert(sizeof(LibId) == 106);
static_assert(offsetof(LibId, flags) == 4);
static_assert(offsetof(LibId, library_number) == 6);
static_assert(offsetof(LibId, type) == 11);
static_assert(offsetof(LibId, date_stamp) == 12);
static_assert(offsetof(LibId, word16) == 16);
static_assert(offsetof(LibId, word18) == 18);
static_assert(offsetof(LibId, name) == 20);
static_assert(offsetof(LibId, zero84) == 84);
static_assert(offsetof(LibId, short_name) == 85);
static_assert(offsetof(LibId, zero101) == 101);

#if defined(__i386__)
// The documented 32-bit interface, offset by offset.
static_assert(sizeof(MemoryManager) == 36);
static_assert(offsetof(MemoryManager, resize) == 20 && offsetof(MemoryManager, free) == 24);
static_assert(offsetof(MemoryManager, capacity) == 28 && offsetof(MemoryManager, base) == 32);
static_assert(offsetof(DeviceContext, result) + offsetof(MemoryManager, count) == 40);
static_assert(offsetof(DeviceContext, result) + offsetof(MemoryManager, size) == 48);
static_assert(offsetof(DeviceContext, result) + offsetof(MemoryManager, resize) == 56);
static_assert(offsetof(DeviceContext, request) == 72);
static_assert(offsetof(DeviceContext, request) + offsetof(MemoryManager, count) == 76);
static_assert(offsetof(DeviceContext, request) + offsetof(MemoryManager, size) == 84);
static_assert(offsetof(DeviceContext, request) + offsetof(MemoryManager, prev_size) == 88);
static_assert(offsetof(DeviceContext, request) + offsetof(MemoryManager, resize) == 92);
static_assert(offsetof(DeviceContext, response) == 108);
static_assert(offsetof(DeviceContext, response) + offsetof(MemoryManager, count) == 112);
static_assert(offsetof(DeviceContext, response) + offsetof(MemoryManager, size) == 120);
static_assert(offsetof(DeviceContext, host_area1) == 144);
static_assert(offsetof(DeviceContext, self) == 161);
static_assert(offsetof(DeviceContext, send) == 165);
static_assert(offsetof(DeviceContext, recv) == 169);
static_assert(offsetof(DeviceContext, flush) == 173);
static_assert(offsetof(DeviceContext, host_area2) == 177);
static_assert(offsetof(DeviceContext, params) == 185);
static_assert(sizeof(DeviceContext) == 189);
static_assert(sizeof(Segment) == 12);
static_assert(sizeof(ChannelRecord) == 16 && offsetof(ChannelRecord, transit) == 12);
#endif

}  // namespace
