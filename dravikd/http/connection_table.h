// The HTTP side's connections as the server sees them between libsoup's
// events: what each waits for and since when, which have outlived their
// bound, and which one makes room when the table is full. No I/O here: the
// server closes what this names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace dravik::daemon::http {

enum class ConnectionPhase {
  kFirstRequest,  // accepted; the first request's headers have not all come
  kKeptAlive,     // an answer was sent; waiting for the next request
  kServing,       // the headers are in; the answer is being written
  kStreaming,     // the live event stream
  kClosing,       // shut by the server; libsoup lets it go on its next turn
};

struct ConnectionBounds {
  std::int64_t header_us = 10'000'000;      // the first request's headers; an answer's progress
  std::int64_t keep_alive_us = 20'000'000;  // a kept-alive connection's wait for its next request
  int max_pending_events = 8;               // event-stream chunks queued on a stream not read
};

struct ConnectionRecord {
  ConnectionPhase phase = ConnectionPhase::kFirstRequest;
  std::int64_t since_us = 0;  // the phase's start, or the last progress of a write
  int pending_events = 0;     // event-stream chunks queued and not yet written
};

// Whether the connection has outlived its phase's bound at `now_us`: a
// request whose headers have not all come, a kept-alive connection left
// idle, an answer or event that makes no progress, a stream that does not
// read its events. A closing connection has nothing left to wait for.
bool Outlived(const ConnectionRecord& record, std::int64_t now_us, const ConnectionBounds& bounds);

// How long the connection has been idle at `now_us`: a live stream that
// keeps up with its events is never idle.
std::int64_t IdleFor(const ConnectionRecord& record, std::int64_t now_us);

// The connections open, keyed by their socket.
class ConnectionTable {
 public:
  using Key = const void*;

  void Add(Key key, std::int64_t now_us);
  void Remove(Key key);
  // Null when the connection is not (or no longer) in the table.
  ConnectionRecord* Find(Key key);
  // Enters `phase` at `now_us`.
  void Enter(Key key, ConnectionPhase phase, std::int64_t now_us);
  [[nodiscard]] std::size_t size() const { return records_.size(); }

  // The connections to close now.
  [[nodiscard]] std::vector<Key> Outlived(std::int64_t now_us,
                                          const ConnectionBounds& bounds) const;
  // The connection idle longest, not yet closing (the oldest of equals); none
  // when every connection is closing already.
  [[nodiscard]] std::optional<Key> Idlest(std::int64_t now_us) const;

 private:
  struct Entry {
    ConnectionRecord record;
    std::uint64_t order = 0;  // accept order, to break ties
  };
  std::map<Key, Entry> records_;
  std::uint64_t accepted_ = 0;
};

}  // namespace dravik::daemon::http
