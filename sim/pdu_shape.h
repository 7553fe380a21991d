// How long a request's data must be for its function, read from the data's
// own count bytes. The frame reader uses it to tell the two framings apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dravik::sim {

struct DataShape {
  bool known = false;  // false: a function the device does not know
  std::size_t min = 0;
  std::size_t max = 0;
};

// `data` is everything after the function code. Without `strict`, a read
// file record whose one-byte byte count wrapped (more than 36 sub-requests)
// is still recognised by its length.
DataShape ExpectedDataShape(std::uint8_t function, std::span<const std::uint8_t> data, bool strict);

inline bool FitsShape(const DataShape& shape, std::size_t size) {
  return shape.known && size >= shape.min && size <= shape.max;
}

}  // namespace dravik::sim
