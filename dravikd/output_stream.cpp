#include "dravikd/output_stream.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace dravik::daemon {

StreamOutput::StreamOutput(std::string name, std::string path, std::string header)
    : path_(path), header_(std::move(header)), account_(std::move(name), std::move(path)) {}

StreamOutput::~StreamOutput() {
  if (owned_ && fd_ >= 0) {
    (void)close(fd_);
  }
}

bool StreamOutput::OpenPath(int* fd, bool* regular, std::string* error) const {
  if (path_ == "-") {
    *fd = STDOUT_FILENO;
  } else {
    // Without O_NONBLOCK, opening a FIFO waits for a reader, at start with
    // the stop signals blocked. A pipe is written only while it has room, so
    // the flag stays.
    *fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (*fd < 0) {
      *error =
          "cannot open " + path_ + ": " +
          (errno == ENXIO ? std::string("a FIFO that no process reads") : std::strerror(errno));
      return false;
    }
  }
  struct stat st {};
  *regular = fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

bool StreamOutput::Open(std::string* error) {
  if (!OpenPath(&fd_, &regular_, error)) {
    return false;
  }
  owned_ = path_ != "-";
  QueueHeader(false);
  return true;
}

// The header goes first into an empty file, and always into a stream.
void StreamOutput::QueueHeader(bool front) {
  if (header_.empty()) {
    return;
  }
  struct stat st {};
  if (regular_ && (fstat(fd_, &st) != 0 || st.st_size > 0)) {
    return;
  }
  const std::string line = header_ + "\n";
  if (front) {
    waiting_.insert(0, line);
    records_.push_front(Record{line.size(), false});
  } else {
    waiting_ += line;
    records_.push_back(Record{line.size(), false});
  }
}

void StreamOutput::Add(const std::string& record) {
  if (header_due_) {
    header_due_ = false;
    QueueHeader(false);
  }
  if (waiting_.size() + record.size() + 1 > kMaxWaitingBytes) {
    account_.Lost(lost::kBlocked, 1);
    return;
  }
  waiting_ += record;
  waiting_ += '\n';
  records_.push_back(Record{record.size() + 1, true});
  ++waiting_readings_;
}

// The records wholly taken leave the queue and count as written.
void StreamOutput::Consumed(std::size_t bytes) {
  sent_ += bytes;
  std::size_t whole = 0;
  std::uint64_t readings = 0;
  while (!records_.empty() && sent_ - whole >= records_.front().bytes) {
    whole += records_.front().bytes;
    readings += records_.front().reading ? 1 : 0;
    records_.pop_front();
  }
  waiting_.erase(0, whole);
  sent_ -= whole;
  waiting_readings_ -= readings;
  account_.Written(readings);
  if (bytes > 0 && last_error_ != 0) {
    g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE", "%s output %s: writing again",
                     account_.Snapshot().name.c_str(), path_.c_str());
    last_error_ = 0;
  }
}

// Every record still waiting is lost. A stream that took part of the first
// one gets a newline before the next record, so that it starts a line.
void StreamOutput::Failed(int error) {
  const std::uint64_t readings = waiting_readings_;
  // A header that did not make it goes first again (into a file still empty).
  header_due_ = header_due_ || records_.size() > readings;
  if (sent_ > 0) {
    need_newline_ = true;
  }
  waiting_.clear();
  records_.clear();
  sent_ = 0;
  waiting_readings_ = 0;
  last_error_ = error;
  account_.Lost(std::strerror(error), readings);
}

void StreamOutput::Flush() {
  if (records_.empty() || fd_ < 0) {
    return;
  }
  if (need_newline_) {
    const ssize_t n = write(fd_, "\n", 1);
    if (n != 1) {
      Failed(n < 0 ? errno : EIO);
      return;
    }
    need_newline_ = false;
  }
  if (regular_) {
    // One write of every waiting record, continued while it makes progress;
    // on an error the record it cut is cut back off the file.
    const off_t start = lseek(fd_, 0, SEEK_END);
    std::size_t done = 0;
    int error = 0;
    while (done < waiting_.size()) {
      const ssize_t n = write(fd_, waiting_.data() + done, waiting_.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        error = n < 0 ? errno : EIO;
        break;
      }
    }
    Consumed(done);
    if (sent_ > 0) {
      const auto kept = static_cast<off_t>(done - sent_);
      if (start < 0 || ftruncate(fd_, start + kept) != 0) {
        need_newline_ = true;
      }
      sent_ = 0;
    }
    if (error != 0) {
      Failed(error);
    }
    return;
  }
  // A pipe, socket or terminal: only while it has room, PIPE_BUF bytes at a
  // time (a pipe that polls writable takes that much without blocking).
  while (!records_.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      return;
    }
    const std::size_t chunk = std::min<std::size_t>(waiting_.size() - sent_, PIPE_BUF);
    const ssize_t n = write(fd_, waiting_.data() + sent_, chunk);
    if (n > 0) {
      Consumed(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      Failed(n < 0 ? errno : EIO);
      return;
    }
  }
}

void StreamOutput::Reopen() {
  if (!owned_) {
    return;
  }
  Flush();
  int fd = -1;
  bool regular = false;
  std::string error;
  if (!OpenPath(&fd, &regular, &error)) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%s output: %s; writing on to the file open before",
                     account_.Snapshot().name.c_str(), error.c_str());
    return;
  }
  (void)close(fd_);
  fd_ = fd;
  regular_ = regular;
  need_newline_ = false;
  QueueHeader(true);
}

void StreamOutput::Abandon(const char* reason) {
  const std::uint64_t readings = waiting_readings_;
  waiting_readings_ = 0;
  waiting_.clear();
  records_.clear();
  sent_ = 0;
  account_.Lost(reason, readings);
  account_.LogLosses(true);
}

}  // namespace dravik::daemon
