// One output of text records, JSON lines or CSV, to a file (appended) or to
// standard output. Only the writer thread calls it. It never blocks on its
// descriptor: a file takes whole records or none (a write cut short by a
// full disk is cut back to the last whole record), a pipe or socket takes
// what it has room for and the rest waits, bounded; every record that cannot
// be written is counted by reason.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "dravikd/output_account.h"

namespace dravik::daemon {

class StreamOutput {
 public:
  // `name`: "jsonl" or "csv"; `path`: a file or "-"; `header`: written first
  // into an empty file or a stream (CSV), "" for none.
  StreamOutput(std::string name, std::string path, std::string header);
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  bool Open(std::string* error);
  // One reading's record, without its newline; counted as handed by the caller.
  void Add(const std::string& record);
  // Writes what the descriptor takes now.
  void Flush();
  // After a rotation (SIGHUP): what is waiting goes to the old file, the
  // rest to the file now at the path, created if it is gone.
  void Reopen();
  // Everything still waiting is counted lost with `reason`.
  void Abandon(const char* reason);
  [[nodiscard]] bool idle() const { return records_.empty(); }
  [[nodiscard]] std::uint64_t waiting() const { return waiting_readings_; }
  OutputAccount& account() { return account_; }

  // At most this much waits for a descriptor that takes nothing; records
  // past it are lost as "blocked".
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{4} << 20;

 private:
  struct Record {
    std::size_t bytes;  // with its newline
    bool reading;       // false: the header
  };
  bool OpenPath(int* fd, bool* regular, std::string* error) const;
  void QueueHeader(bool front);
  void Consumed(std::size_t bytes);
  void Failed(int error);

  std::string path_;
  std::string header_;
  OutputAccount account_;
  int fd_ = -1;
  bool owned_ = false;    // a file of ours, not standard output
  bool regular_ = false;  // a regular file: whole records or none
  std::string waiting_;   // whole records, each ending in a newline
  std::size_t sent_ = 0;  // bytes of the first record a stream took already
  std::deque<Record> records_;
  std::uint64_t waiting_readings_ = 0;  // records_ that are readings
  bool need_newline_ = false;           // a cut record could not be cut back
  bool header_due_ = false;             // the header's write failed
  int last_error_ = 0;                  // the errno of the failure being reported
};

}  // namespace dravik::daemon
