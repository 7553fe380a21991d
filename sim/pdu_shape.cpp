#include "sim/pdu_shape.h"

#include <limits>

#include "sim/function_codes.h"

namespace dravik::sim {
namespace {

constexpr DataShape Exactly(std::size_t size) { return DataShape{true, size, size}; }

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kFileSubRequestSize = 7;
constexpr std::size_t kMaxFileSubRequests = 125;

// Size implied by a count byte at `offset`, plus `fixed` bytes; when the
// count byte is missing the data must at least reach it.
DataShape CountedAt(std::span<const std::uint8_t> data, std::size_t offset, std::size_t fixed) {
  if (data.size() <= offset) {
    return Exactly(offset + 1);
  }
  return Exactly(fixed + data[offset]);
}

}  // namespace

DataShape ExpectedDataShape(std::uint8_t function, std::span<const std::uint8_t> data,
                            bool strict) {
  switch (function) {
    case kReadHolding:
    case kReadInput:
    case kWriteSingle:
      return Exactly(4);
    case kWriteMultiple:
      return CountedAt(data, 4, 5);
    case kReadFileRecord: {
      if (data.empty()) {
        return Exactly(1);
      }
      const std::size_t sub_bytes = data.size() - 1;
      if (!strict && sub_bytes % kFileSubRequestSize == 0 &&
          sub_bytes <= kFileSubRequestSize * kMaxFileSubRequests &&
          (sub_bytes & 0xFFU) == data[0]) {
        return Exactly(data.size());
      }
      return Exactly(1 + std::size_t{data[0]});
    }
    case kWriteFileRecord:
      return CountedAt(data, 0, 1);
    case kFunction100:
      // start, count, byte count, extra word, then byte count data bytes
      return CountedAt(data, 4, 7);
    case kTransitPoll:
      return Exactly(0);
    case kTransitWriteSetup:
      return DataShape{true, 2, kUnbounded};
    case kTransitWrite:
      return DataShape{true, 0, kUnbounded};
    default:
      return DataShape{};
  }
}

}  // namespace dravik::sim
