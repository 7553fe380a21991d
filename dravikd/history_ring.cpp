/*
 * Keeps the last polls of each request in flat arrays that all requests share. The constructor
 * fixes where each request's rows and each point's column lie. Push checks a whole poll before it
 * writes one row, and Samples gathers one point's values back out of those rows. A row number
 * means the same poll in the times, statuses, flags and value columns of a request, so the four
 * must stay in step. After construction only the value bytes change size, when Push meets a value
 * too wide for its column.
 */
#include "dravikd/history_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace dravik::daemon {

HistoryRing::HistoryRing(std::size_t capacity, std::size_t points,
                         const std::vector<std::vector<std::size_t>>& requests)
    : capacity_(capacity), places_(capacity == 0 ? 0 : points) {
  if (capacity_ == 0) {
    return;
  }
  std::size_t columns = 0;
  std::size_t flags = 0;
  blocks_.reserve(requests.size());
  for (const std::vector<std::size_t>& r : requests) {
    Block b;
    b.first_value = static_cast<std::uint32_t>(columns);
    b.points = static_cast<std::uint32_t>(r.size());
    b.first_flag = static_cast<std::uint32_t>(flags);
    for (std::size_t i = 0; i < r.size(); ++i) {
      // The first mention of a point wins: if two requests read it, Samples answers from the
      // earlier one, though the later one still gets a column that Push fills. An index beyond the
      // point count gets no place.
      if (r[i] < places_.size() && places_[r[i]].block == kNone) {
        places_[r[i]] =
            Place{static_cast<std::uint32_t>(blocks_.size()), static_cast<std::uint32_t>(i)};
      }
    }
    columns += b.points;
    // Each row has its own whole flag bytes: 10 points need 2 bytes, so 60 rows take 120.
    flags += capacity_ * FlagBytes(b);
    blocks_.push_back(b);
  }
  // Every column starts at 2 bytes a value.
  columns_.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    columns_[c].offset = static_cast<std::uint32_t>(c * capacity_ * 2);
  }
  times_.resize(capacity_ * blocks_.size());
  status_.resize(2 * capacity_ * blocks_.size());
  values_.resize(columns * capacity_ * 2);
  flags_.resize(flags);
}

std::uint32_t HistoryRing::WidthOf(double value) {
  // -0.0 passes both range tests and equals its floor, so without the signbit test it would lose
  // its sign as an integer. It goes to 4 bytes instead, as do 0.5 and 65536, while 0.1 needs 8.
  if (value >= 0.0 && value <= 65535.0 && !std::signbit(value) && value == std::floor(value)) {
    return 2;
  }
  if (std::isnan(value) || static_cast<double>(static_cast<float>(value)) == value) {
    return 4;  // a float's NaN reads back as NaN, which is all a NaN says here
  }
  return 8;
}

double HistoryRing::ValueAt(std::size_t column, std::size_t row) const {
  const Column& c = columns_[column];
  // Columns are packed without padding, so a value may lie at an address unaligned for its type;
  // memcpy reads it where a pointer cast could not.
  const std::uint8_t* at = values_.data() + c.offset + row * c.width;
  if (c.width == 2) {
    std::uint16_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  if (c.width == 4) {
    float v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  double v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The casts narrow silently, so the column must already be at least WidthOf(value) wide.
void HistoryRing::SetValue(std::size_t column, std::size_t row, double value) {
  const Column& c = columns_[column];
  std::uint8_t* at = values_.data() + c.offset + row * c.width;
  if (c.width == 2) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(at, &v, sizeof v);
  } else if (c.width == 4) {
    const auto v = static_cast<float>(value);
    std::memcpy(at, &v, sizeof v);
  } else {
    std::memcpy(at, &value, sizeof value);
  }
}

// One wider column shifts all those after it, so the whole buffer is rebuilt. With 60 rows and
// three 2-byte columns at 0, 120 and 240, widening the second to 8 moves the third to 600. The
// temporary ring lets SetValue write the new layout while ValueAt still reads the old one; passing
// through double loses nothing.
void HistoryRing::Widen(std::size_t column, std::uint32_t width) {
  HistoryRing wider;
  wider.capacity_ = capacity_;
  wider.columns_ = columns_;
  wider.columns_[column].width = width;
  std::uint32_t offset = 0;
  for (Column& c : wider.columns_) {
    c.offset = offset;
    offset += static_cast<std::uint32_t>(capacity_ * c.width);
  }
  wider.values_.resize(offset);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    for (std::size_t row = 0; row < capacity_; ++row) {
      wider.SetValue(c, row, ValueAt(c, row));
    }
  }
  columns_ = std::move(wider.columns_);
  values_ = std::move(wider.values_);
}

bool HistoryRing::Push(std::size_t request, std::span<const PointSample> samples) {
  if (capacity_ == 0 || request >= blocks_.size()) {
    // With capacity 0 history is off, which counts as success; an unknown request does not.
    return capacity_ == 0;
  }
  Block& b = blocks_[request];
  if (samples.size() != b.points) {
    return false;
  }
  const std::int32_t first = samples.empty() ? 0 : samples.front().status;
  // While second equals first, no other status has been seen. Statuses 0, 5, 0, 5 pass; 0, 5, 7
  // are refused. This loop ends before the first write, so a refused poll leaves the ring as it
  // was.
  std::int32_t second = first;
  for (const PointSample& s : samples) {
    if (s.time != samples.front().time) {
      return false;
    }
    if (s.status != first) {
      if (second != first && s.status != second) {
        return false;
      }
      second = s.status;
    }
  }
  const std::size_t row = b.next;
  const std::size_t slot = request * capacity_ + row;
  times_[slot] = samples.empty() ? 0.0 : samples.front().time;
  status_[2 * slot] = first;
  status_[2 * slot + 1] = second;
  std::uint8_t* flags = flags_.data() + b.first_flag + row * FlagBytes(b);
  // The row may still carry the flags of the poll it replaces.
  std::fill(flags, flags + FlagBytes(b), std::uint8_t{0});
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].status != first) {
      // Point 10 of a row is bit 2 of byte 1; Samples decodes it the same way.
      flags[i / 8] = static_cast<std::uint8_t>(flags[i / 8] | (1U << (i % 8)));
    }
    const std::size_t column = b.first_value + i;
    // A failed sample keeps no value (it reads back NaN): 0 fits any column.
    const double value = samples[i].status == 0 ? samples[i].value : 0.0;
    // Widen replaces columns_ and values_, so no reference into either may be held across it. The
    // flags pointer and b stay valid.
    if (const std::uint32_t width = WidthOf(value); width > columns_[column].width) {
      Widen(column, width);
    }
    SetValue(column, row, value);
  }
  b.next = static_cast<std::uint32_t>((row + 1) % capacity_);
  b.size = static_cast<std::uint32_t>(std::min<std::size_t>(b.size + 1, capacity_));
  return true;
}

std::vector<PointSample> HistoryRing::Samples(std::size_t point) const {
  std::vector<PointSample> out;
  if (point >= places_.size() || places_[point].block == kNone) {
    return out;
  }
  const Place p = places_[point];
  const Block& b = blocks_[p.block];
  out.reserve(b.size);
  for (std::size_t k = 0; k < b.size; ++k) {
    // Adding capacity_ before subtracting keeps the unsigned sum from wrapping. With capacity 4,
    // next 2 and size 2 the walk reads rows 0 and 1; once full with next 1, it starts at row 1,
    // the oldest.
    const std::size_t row = (b.next + capacity_ - b.size + k) % capacity_;
    const std::size_t slot = p.block * capacity_ + row;
    const std::uint8_t flag = flags_[b.first_flag + row * FlagBytes(b) + p.at / 8];
    const bool second = ((flag >> (p.at % 8)) & 1U) != 0;
    // A failed sample's stored 0 looks like a real 0 in the column; only this status tells them
    // apart.
    const std::int32_t status = status_[2 * slot + (second ? 1 : 0)];
    out.push_back(PointSample{
        times_[slot],
        status == 0 ? ValueAt(b.first_value + p.at, row) : std::numeric_limits<double>::quiet_NaN(),
        status});
  }
  return out;
}

std::size_t HistoryRing::rows(std::size_t request) const {
  return request < blocks_.size() ? blocks_[request].size : 0;
}

// Ten 2-byte points over 60 polls give 480 for times, 480 for statuses, 1200 for values, 80 for
// columns and 120 for flags: 2360 bytes. The block and place tables are not counted.
std::size_t HistoryRing::bytes() const {
  return times_.size() * sizeof(double) + status_.size() * sizeof(std::int32_t) + values_.size() +
         columns_.size() * sizeof(Column) + flags_.size();
}

}  // namespace dravik::daemon
