// Read-only values shared by their content: Get() hands out the value that
// another holder of an equal key holds, or makes one. A process that makes
// the same value for thousands of owners (the settings objects of channels
// alike, the point descriptions of devices alike) holds it once.
//
// The table keeps a weak reference per key; the values no one holds any
// more are forgotten once the table has doubled since it was last swept, so
// it holds at most twice the values in use, plus 64. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dravik::common {

template <typename Key, typename T>
class SharedByContent {
 public:
  // The value held for `key`, or `make()` (a std::shared_ptr<const T>) kept
  // for it.
  template <typename Make>
  std::shared_ptr<const T> Get(Key key, const Make& make) {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found != values_.end()) {
      if (auto held = found->second.lock()) {
        return held;
      }
    }
    std::shared_ptr<const T> made = make();
    values_.insert_or_assign(std::move(key), made);
    if (values_.size() >= sweep_at_) {
      std::erase_if(values_, [](const auto& entry) { return entry.second.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * values_.size());
    }
    return made;
  }

  // Keys held now, those whose values no one holds any more included.
  [[nodiscard]] std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  static constexpr std::size_t kFirstSweep = 64;
  mutable std::mutex mutex_;
  std::map<Key, std::weak_ptr<const T>> values_;
  std::size_t sweep_at_ = kFirstSweep;
};

}  // namespace dravik::common
