#include "dravikd/history_ring.h"

#include <algorithm>

namespace dravik::daemon {

HistoryRing::HistoryRing(std::size_t capacity, std::size_t points,
                         const std::vector<std::vector<std::size_t>>& requests)
    : capacity_(capacity), places_(capacity == 0 ? 0 : points) {
  if (capacity_ == 0) {
    return;
  }
  std::size_t values = 0;
  std::size_t flags = 0;
  blocks_.reserve(requests.size());
  for (const std::vector<std::size_t>& r : requests) {
    Block b;
    b.first_value = static_cast<std::uint32_t>(values);
    b.points = static_cast<std::uint32_t>(r.size());
    b.first_flag = static_cast<std::uint32_t>(flags);
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i] < places_.size() && places_[r[i]].block == kNone) {
        places_[r[i]] =
            Place{static_cast<std::uint32_t>(blocks_.size()), static_cast<std::uint32_t>(i)};
      }
    }
    values += capacity_ * b.points;
    flags += capacity_ * FlagBytes(b);
    blocks_.push_back(b);
  }
  times_.resize(capacity_ * blocks_.size());
  status_.resize(2 * capacity_ * blocks_.size());
  values_.resize(values);
  flags_.resize(flags);
}

bool HistoryRing::Push(std::size_t request, std::span<const PointSample> samples) {
  if (capacity_ == 0 || request >= blocks_.size()) {
    return capacity_ == 0;
  }
  Block& b = blocks_[request];
  if (samples.size() != b.points) {
    return false;
  }
  const std::int32_t first = samples.empty() ? 0 : samples.front().status;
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
  double* values = values_.data() + b.first_value + row * b.points;
  std::uint8_t* flags = flags_.data() + b.first_flag + row * FlagBytes(b);
  std::fill(flags, flags + FlagBytes(b), std::uint8_t{0});
  for (std::size_t i = 0; i < samples.size(); ++i) {
    values[i] = samples[i].value;
    if (samples[i].status != first) {
      flags[i / 8] = static_cast<std::uint8_t>(flags[i / 8] | (1U << (i % 8)));
    }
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
    const std::size_t row = (b.next + capacity_ - b.size + k) % capacity_;
    const std::size_t slot = p.block * capacity_ + row;
    const std::uint8_t flag = flags_[b.first_flag + row * FlagBytes(b) + p.at / 8];
    const bool second = ((flag >> (p.at % 8)) & 1U) != 0;
    out.push_back(PointSample{times_[slot], values_[b.first_value + row * b.points + p.at],
                              status_[2 * slot + (second ? 1 : 0)]});
  }
  return out;
}

std::size_t HistoryRing::rows(std::size_t request) const {
  return request < blocks_.size() ? blocks_[request].size : 0;
}

std::size_t HistoryRing::bytes() const {
  return times_.size() * sizeof(double) + status_.size() * sizeof(std::int32_t) +
         values_.size() * sizeof(double) + flags_.size();
}

}  // namespace dravik::daemon
