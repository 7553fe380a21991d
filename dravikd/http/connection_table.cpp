/*
 * Tracks the phase of each open connection and when it began, and from that works out which
 * connections have overstayed and which to give up first. The caller passes the time in, so every
 * call must use the same microsecond clock. Nothing is closed here: the queries return keys, and
 * an entry stays until Remove. Queued events and write progress are recorded by callers through
 * the pointer from Find.
 */
#include "dravikd/http/connection_table.h"

namespace dravik::daemon::http {

bool Outlived(const ConnectionRecord& record, std::int64_t now_us, const ConnectionBounds& bounds) {
  const std::int64_t age = now_us - record.since_us;
  switch (record.phase) {
    case ConnectionPhase::kFirstRequest:
    case ConnectionPhase::kServing:
      return age > bounds.header_us;
    case ConnectionPhase::kKeptAlive:
      return age > bounds.keep_alive_us;
    case ConnectionPhase::kStreaming:
      // With the default bounds a ninth queued event ends the stream at once, and a single one
      // does after 10 seconds without progress. A stream with nothing queued may stay open
      // indefinitely.
      return record.pending_events > bounds.max_pending_events ||
             (record.pending_events > 0 && age > bounds.header_us);
    case ConnectionPhase::kClosing:
      return false;
  }
  return false;
}

std::int64_t IdleFor(const ConnectionRecord& record, std::int64_t now_us) {
  if (record.phase == ConnectionPhase::kStreaming && record.pending_events == 0) {
    return 0;
  }
  return now_us - record.since_us;
}

void ConnectionTable::Add(Key key, std::int64_t now_us) {
  // A key already present gets a fresh record and a new accept number; numbers are not reused
  // after Remove.
  records_[key] = Entry{ConnectionRecord{ConnectionPhase::kFirstRequest, now_us, 0}, ++accepted_};
}

void ConnectionTable::Remove(Key key) { records_.erase(key); }

ConnectionRecord* ConnectionTable::Find(Key key) {
  const auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second.record;
}

void ConnectionTable::Enter(Key key, ConnectionPhase phase, std::int64_t now_us) {
  ConnectionRecord* record = Find(key);
  // Closing is final: a late event cannot bring such a connection back to life.
  if (record != nullptr && record->phase != ConnectionPhase::kClosing) {
    record->phase = phase;
    record->since_us = now_us;
  }
}

std::vector<ConnectionTable::Key> ConnectionTable::Outlived(std::int64_t now_us,
                                                            const ConnectionBounds& bounds) const {
  std::vector<Key> out;
  for (const auto& [key, entry] : records_) {
    // The member function hides the free one of the same name, hence the qualifier.
    if (http::Outlived(entry.record, now_us, bounds)) {
      out.push_back(key);
    }
  }
  return out;
}

std::optional<ConnectionTable::Key> ConnectionTable::Idlest(std::int64_t now_us) const {
  std::optional<Key> idlest;
  std::int64_t longest = 0;
  std::uint64_t order = 0;
  for (const auto& [key, entry] : records_) {
    if (entry.record.phase == ConnectionPhase::kClosing) {
      continue;
    }
    const std::int64_t idle = IdleFor(entry.record, now_us);
    // The map is ordered by address, so ties need the accept number: idle times 5, 9, 9 with
    // orders 1, 3, 2 pick order 2.
    if (!idlest || idle > longest || (idle == longest && entry.order < order)) {
      idlest = key;
      longest = idle;
      order = entry.order;
    }
  }
  return idlest;
}

}  // namespace dravik::daemon::http
