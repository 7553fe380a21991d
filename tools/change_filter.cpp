#include "tools/change_filter.h"

#include <algorithm>

#include "tools/value_format.h"

namespace dravik::cli {
namespace {

constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;

}  // namespace

bool ChangeFilter::Changed(std::uint32_t record, std::uint32_t offset, const std::string& text) {
  const auto key =
      std::make_pair(record == kNoRecord ? -1 : static_cast<std::int64_t>(record), offset);
  const auto it = last_.find(key);
  if (it != last_.end() && it->second == text) {
    return false;
  }
  last_[key] = text;
  return true;
}

bool ChangeFilter::Keep(PollResult* r) {
  const bool status_changed = first_ || r->status != last_status_;
  // The first good poll after a failure shows every value again: a log read
  // from there on must not depend on values from before the outage.
  const bool recovered = !first_ && status_changed && r->status == 0;
  first_ = false;
  last_status_ = r->status;
  if (recovered) {
    last_.clear();
  }
  r->filtered = true;
  bool any = false;
  std::erase_if(r->values, [&](const Value& v) {
    const bool keep = Changed(kNoRecord, v.offset, v.text);
    any = any || keep;
    return !keep;
  });
  for (Record& record : r->records) {
    std::erase_if(record.values, [&](const Value& v) {
      const bool keep = Changed(record.number, v.offset, v.text);
      any = any || keep;
      return !keep;
    });
  }
  std::erase_if(r->records, [](const Record& record) { return record.values.empty(); });
  if (r->has_data && r->status == 0) {
    const std::string text = HexBytes(r->data);
    if (Changed(kNoRecord, 0, text)) {
      any = true;
    } else {
      r->has_data = false;
    }
  }
  return any || status_changed;
}

}  // namespace dravik::cli
