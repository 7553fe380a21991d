// A device's recent history, kept row-wise: one row per poll of a request,
// with one time and the statuses of that poll and each of the request's
// points' values beside them, instead of a time and a status per point per
// sample. Each point's values are a column of their own, as narrow as the
// values pushed to it so far allow without loss: whole numbers 0..65535 (a
// u16 register's) in 2 bytes, what a float holds exactly in 4, anything
// else in 8; a column widens, keeping what it holds, at its first value that
// needs it. A device of ten u16 points merged into one request keeps 60
// polls in about 2.3 KiB (6 KiB with every value in 8 bytes, 14.4 with a
// time and a status per sample).
//
// What a reader gets back is each point's samples exactly as they were
// pushed (PointSample: time, value, status), oldest first; a sample whose
// status is not 0 has no value and reads back NaN (the poller gives it none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dravik::daemon {

// A point's value at one poll, as the history hands it out.
struct PointSample {
  double time = 0.0;
  double value = 0.0;       // Decoded::Number(): NaN for text and for failures
  std::int32_t status = 0;  // 0, or the status of the request that failed
};

class HistoryRing {
 public:
  HistoryRing() = default;
  // `capacity` polls kept per request; `requests[r]`: the points (indexes
  // below `points`) that request r reads, in their order in a row. A point
  // read by no request has no history. Nothing is allocated for capacity 0.
  HistoryRing(std::size_t capacity, std::size_t points,
              const std::vector<std::vector<std::size_t>>& requests);

  // One poll of request `request`: samples[i] is the value of its i-th
  // point. A row holds one time and at most two statuses: the request's,
  // and the one of the points whose value did not decode. False (nothing
  // kept) when the samples do not fit a row: another count than the
  // request's points, times that differ, or a third status.
  bool Push(std::size_t request, std::span<const PointSample> samples);
  // The point's samples, oldest first.
  [[nodiscard]] std::vector<PointSample> Samples(std::size_t point) const;
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Rows kept for `request`.
  [[nodiscard]] std::size_t rows(std::size_t request) const;
  // Bytes held by the rows (the docs' figures).
  [[nodiscard]] std::size_t bytes() const;

 private:
  struct Block {
    std::uint32_t first_value = 0;  // into columns_: one per point of the block
    std::uint32_t points = 0;
    std::uint32_t first_flag = 0;  // into flags_: capacity * ceil(points / 8)
    std::uint32_t next = 0;        // the row written next
    std::uint32_t size = 0;        // rows kept
  };
  struct Place {
    std::uint32_t block = kNone;
    std::uint32_t at = 0;  // the point's position in the block's rows
  };
  // One column of values: a block's point, `capacity` rows of `width` bytes
  // (2: a whole number 0..65535, 4: a float, 8: a double) from `offset` in
  // values_.
  struct Column {
    std::uint32_t offset = 0;
    std::uint32_t width = 2;
  };
  static constexpr std::uint32_t kNone = 0xffffffffU;
  [[nodiscard]] std::size_t FlagBytes(const Block& b) const { return (b.points + 7) / 8; }
  // The narrowest width that holds `value` exactly.
  static std::uint32_t WidthOf(double value);
  [[nodiscard]] double ValueAt(std::size_t column, std::size_t row) const;
  void SetValue(std::size_t column, std::size_t row, double value);
  // Column `column` at `width` bytes, every value it holds kept.
  void Widen(std::size_t column, std::uint32_t width);

  std::size_t capacity_ = 0;
  std::vector<Block> blocks_;
  std::vector<Place> places_;         // by point
  std::vector<double> times_;         // capacity rows per block
  std::vector<std::int32_t> status_;  // two per row: the row's, and the flagged points'
  std::vector<Column> columns_;       // by block, then the point's place in its rows
  std::vector<std::uint8_t> values_;  // the columns, one after the other
  std::vector<std::uint8_t> flags_;   // a set bit: the point carries the row's second status
};

}  // namespace dravik::daemon
