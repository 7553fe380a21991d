#include "sim/arrivals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace dravik::sim {

void ConnectionArrivals::Note(double time, std::uint32_t registers) {
  const std::lock_guard lock(mutex_);
  if (polls_.empty() || time - last_ >= gap_) {
    polls_.push_back(PollArrival{time, 0, 0});
  }
  PollArrival& poll = polls_.back();
  ++poll.requests;
  poll.registers += registers;
  last_ = time;
}

std::string ConnectionArrivals::Line() const {
  const std::lock_guard lock(mutex_);
  std::string line = local_ + " " + peer_;
  char item[64];
  for (const PollArrival& poll : polls_) {
    (void)std::snprintf(item, sizeof item, " %.6f %u %u", poll.time, poll.requests, poll.registers);
    line += item;
  }
  return line;
}

std::vector<PollArrival> ConnectionArrivals::Polls() const {
  const std::lock_guard lock(mutex_);
  return polls_;
}

ArrivalLog::~ArrivalLog() {
  if (file_ != nullptr) {
    (void)std::fclose(file_);
  }
}

bool ArrivalLog::Open(std::string* error) {
  file_ = std::fopen(path_.c_str(), "we");
  if (file_ == nullptr) {
    *error = "--arrivals " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::shared_ptr<ConnectionArrivals> ArrivalLog::Begin(const std::string& local,
                                                      const std::string& peer) {
  auto connection = std::make_shared<ConnectionArrivals>(local, peer, gap_);
  const std::lock_guard lock(mutex_);
  open_.push_back(connection);
  return connection;
}

void ArrivalLog::End(const std::shared_ptr<ConnectionArrivals>& connection) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find(open_.begin(), open_.end(), connection);
  if (it == open_.end()) {
    return;  // written at exit already
  }
  WriteLine(*connection);
  open_.erase(it);
}

void ArrivalLog::WriteOpen() {
  const std::lock_guard lock(mutex_);
  for (const auto& connection : open_) {
    WriteLine(*connection);
  }
  open_.clear();
}

void ArrivalLog::WriteLine(const ConnectionArrivals& connection) {
  if (file_ == nullptr) {
    return;
  }
  // A full disk loses lines; the benchmark reading them finds them missing.
  (void)std::fprintf(file_, "%s\n", connection.Line().c_str());
  // Whole lines reach the file as connections end, so that a reader can take
  // them while the simulator runs on.
  (void)std::fflush(file_);
}

double WallClockNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace dravik::sim
