/*
 * Sorts a device's points and merges them in one greedy pass: each point joins the request opened
 * last or opens a new one, and earlier requests are not revisited. Requests name points by index
 * into the caller's span, so they make sense only beside that same span. Each pass appends to the
 * shared vector but starts with no open request, so nothing merges across kinds.
 */
#include "dravikd/plan.h"

#include <algorithm>
#include <tuple>

namespace dravik::daemon {
namespace {

// The points of `kind`, in the order `before` sorts them (stable: points at
// the same place keep the file's order).
template <typename Less>
std::vector<std::size_t> PointsOf(std::span<const PointSpec> points, PointKind kind, Less before) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].kind == kind) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return before(points[a], points[b]); });
  return order;
}

void PlanRegisters(std::span<const PointSpec> points, PointKind kind, std::uint32_t max_gap,
                   std::vector<RequestSpec>* out) {
  const auto order = PointsOf(points, kind, [](const PointSpec& x, const PointSpec& y) {
    return std::tie(x.instrument, x.function, x.address) <
           std::tie(y.instrument, y.function, y.address);
  });
  RequestSpec* open = nullptr;
  for (const std::size_t i : order) {
    const PointSpec& p = points[i];
    const std::uint32_t end = p.address + p.layout.RegisterCount();
    // With max_gap 2, a request of 2 registers from 100 takes a point at 104 but not one at 105.
    // The larger end counts, since a point may lie inside a longer one before it.
    const bool fits =
        open != nullptr && open->instrument == p.instrument && open->function == p.function &&
        p.address >= open->start && p.address <= open->start + open->count + max_gap &&
        std::max(end, open->start + open->count) - open->start <= kMaxRequestRegisters;
    if (!fits) {
      // Growing the vector may move its elements; open is set anew here, so it does not dangle.
      open = &out->emplace_back();
      open->kind = kind;
      open->start = p.address;
      open->count = 0;
      open->instrument = p.instrument;
      open->function = p.function;
    }
    // The maximum keeps a short point inside the covered range from shrinking the request.
    open->count = std::max(open->count, end - open->start);
    open->points.push_back(i);
    open->offsets.push_back(p.address - open->start);
  }
}

void PlanFile(std::span<const PointSpec> points, std::vector<RequestSpec>* out) {
  const auto order = PointsOf(points, PointKind::kFile, [](const PointSpec& x, const PointSpec& y) {
    return std::tie(x.file, x.record_length, x.record) <
           std::tie(y.file, y.record_length, y.record);
  });
  RequestSpec* open = nullptr;
  for (const std::size_t i : order) {
    const PointSpec& p = points[i];
    bool fits = open != nullptr && open->file == p.file && open->record_length == p.record_length &&
                p.record <= open->first_record + open->records;
    if (fits) {
      // Each record costs one word beyond its registers: at length 10, 11 records take 121 words
      // and fit, a twelfth makes 132 and opens a new request.
      const std::uint32_t records = std::max(open->records, p.record - open->first_record + 1);
      fits = records <= kMaxRequestRecords && records * (p.record_length + 1) <= kMaxRecordWords;
    }
    if (!fits) {
      open = &out->emplace_back();
      open->kind = PointKind::kFile;
      open->file = p.file;
      open->first_record = p.record;
      open->records = 0;
      open->record_length = p.record_length;
    }
    open->records = std::max(open->records, p.record - open->first_record + 1);
    open->points.push_back(i);
    // Counts data registers only: the third record of length 10, reg 4, gives 24.
    open->offsets.push_back((p.record - open->first_record) * p.record_length + p.reg);
  }
}

}  // namespace

std::vector<RequestSpec> PlanRequests(std::span<const PointSpec> points, std::uint32_t max_gap) {
  std::vector<RequestSpec> requests;
  PlanRegisters(points, PointKind::kHolding, max_gap, &requests);
  PlanRegisters(points, PointKind::kInput, max_gap, &requests);
  PlanFile(points, &requests);
  PlanRegisters(points, PointKind::kRtu, max_gap, &requests);
  return requests;
}

}  // namespace dravik::daemon
