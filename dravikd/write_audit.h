// The audit of writes: one JSON line per write (write_report.h), appended
// whole by a single write(2) to a file opened O_APPEND, or to standard
// output. A line the file does not take whole is counted as lost and
// logged (the first loss, then every 100th).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dravikd/write_queue.h"

namespace dravik::daemon {

class WriteAudit {
 public:
  WriteAudit() = default;
  ~WriteAudit();
  WriteAudit(const WriteAudit&) = delete;
  WriteAudit& operator=(const WriteAudit&) = delete;

  // "" no file, "-" standard output, else a file (appended, made 0640).
  bool Open(const std::string& path, std::string* error);
  // From any thread.
  void Write(const WriteOutcome& outcome);
  [[nodiscard]] std::uint64_t lost() const { return lost_.load(); }
  [[nodiscard]] std::uint64_t written() const { return written_.load(); }

 private:
  std::mutex mutex_;  // one line at a time, so that lines never interleave
  int fd_ = -1;
  bool close_ = false;
  std::string path_;
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace dravik::daemon
