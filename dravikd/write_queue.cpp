#include "dravikd/write_queue.h"

namespace dravik::daemon {

void WriteQueue::set_limit(std::size_t limit) {
  const std::lock_guard lock(mutex_);
  limit_ = limit;
}

bool WriteQueue::Push(PendingWrite write) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    if (items_.size() >= limit_) {
      ++refused_full_;
      return false;
    }
    items_.push_back(std::move(write));
    wake = wake_;
  }
  if (wake) {
    wake();
  }
  return true;
}

std::optional<PendingWrite> WriteQueue::Take() {
  const std::lock_guard lock(mutex_);
  if (items_.empty()) {
    return std::nullopt;
  }
  PendingWrite front = std::move(items_.front());
  items_.pop_front();
  return front;
}

bool WriteQueue::Empty() const {
  const std::lock_guard lock(mutex_);
  return items_.empty();
}

std::uint64_t WriteQueue::refused_full() const {
  const std::lock_guard lock(mutex_);
  return refused_full_;
}

void WriteQueue::SetWake(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace dravik::daemon
