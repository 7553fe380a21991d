// When each poll reached the device, per TCP connection: what a fleet
// benchmark needs to judge a poller's cadence from the device side, the same
// way for every poller.
//
// A request that arrives at least `gap` seconds after the previous request of
// its connection (or is the connection's first) begins a poll; the requests
// and the registers asked for (functions 3 and 4) that follow within the gap
// are counted with that poll. When a connection closes, and for connections
// still open when the simulator stops, one line is written:
//
//   LOCAL PEER T1 R1 V1 T2 R2 V2 ...
//
// LOCAL is the listening address the connection came in on, PEER the
// client's address, Tn the wall-clock time (seconds since the epoch, with
// microseconds) at which poll n's first request was read, Rn its requests and
// Vn its registers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dravik::sim {

struct PollArrival {
  double time = 0;  // seconds since the epoch
  std::uint32_t requests = 0;
  std::uint32_t registers = 0;
};

// One connection's polls, filled by the connection's thread. Shared by the
// log and the connection's worker: the worker is detached and may still be
// noting requests after the log has written its line at exit, so neither
// side may free the record under the other.
class ConnectionArrivals {
 public:
  ConnectionArrivals(std::string local, std::string peer, double gap)
      : local_(std::move(local)), peer_(std::move(peer)), gap_(gap) {}
  // A request read at `time` (seconds since the epoch) asking for
  // `registers` registers (0 for other functions).
  void Note(double time, std::uint32_t registers);
  // "LOCAL PEER T1 R1 V1 ...", without a newline.
  std::string Line() const;
  std::vector<PollArrival> Polls() const;

 private:
  mutable std::mutex mutex_;
  std::string local_;
  std::string peer_;
  double gap_;
  double last_ = 0;
  std::vector<PollArrival> polls_;
};

class ArrivalLog {
 public:
  // `gap_ms`: the quiet time that separates two polls of one connection.
  ArrivalLog(std::string path, double gap_ms) : path_(std::move(path)), gap_(gap_ms / 1000.0) {}
  ~ArrivalLog();
  ArrivalLog(const ArrivalLog&) = delete;
  ArrivalLog& operator=(const ArrivalLog&) = delete;

  bool Open(std::string* error);
  std::shared_ptr<ConnectionArrivals> Begin(const std::string& local, const std::string& peer);
  // Writes the connection's line and forgets it; nothing when its line was
  // already written by WriteOpen, so each connection has one line.
  void End(const std::shared_ptr<ConnectionArrivals>& connection);
  // Writes the lines of the connections still open (at exit) and forgets
  // them; their workers keep their records.
  void WriteOpen();

 private:
  void WriteLine(const ConnectionArrivals& connection);

  std::string path_;
  double gap_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::list<std::shared_ptr<ConnectionArrivals>> open_;
};

// Seconds since the epoch, with microseconds.
double WallClockNow();

}  // namespace dravik::sim
