// Segment vectors (arrays of Segment with a separate count): totals, copies
// with room around them, a bounded reader and a gather-and-send.
#pragma once

#include <cstdint>

#include "dravik.h"

namespace dravik {

// Copies n bytes of `source` from *cursor into `destination` and advances the
// cursor. 0 on success (always for n 0), 3 for a null destination, 16 when
// the source has no data or fewer than n bytes from the cursor on (the cursor
// then stays). The leading argument is ignored.
std::int32_t WYN6_ParseN(const void* unused, const Segment* source, std::uint32_t* cursor,
                         void* destination, std::uint32_t n, const char* caller);

// Total length of the segments that have data (wraps at 32 bits); 0 for a
// null vector or a count of 0 or less.
std::uint32_t WYN6_VectorLength(const Segment* segments, std::int32_t count);

// A new vector: `lead` zeroed segments, copies of the `count` segments,
// `trail` zeroed segments (lead and trail below 1 add nothing). Null when the
// arguments are wrong (logged), when the result would be empty, or when
// memory runs out. Release it with WYN6_VectorFree.
Segment* WYN6_VectorDup(const Segment* segments, std::int32_t count, std::int32_t lead,
                        std::int32_t trail);

void WYN6_VectorFree(Segment* segments);

// Gathers the vector into `target` (resized with zero-filling; count 1, size
// the total) and sends it as one piece. 3 for a null target or one that
// cannot hold the total (its resize refused, or left it too small: nothing is
// written or sent), otherwise the send's status.
std::int32_t WYN6_VectorToMemoryManager(DeviceContext* ctx, const Segment* segments,
                                        std::int32_t count, MemoryManager* target,
                                        std::int32_t answer_size, const char* caller);

}  // namespace dravik
