#include "dravikd/write_audit.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dravikd/write_report.h"

namespace dravik::daemon {

WriteAudit::~WriteAudit() {
  if (close_) {
    ::close(fd_);
  }
}

bool WriteAudit::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path.empty()) {
    return true;
  }
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return true;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    *error = "audit file " + path + ": " + std::strerror(errno);
    return false;
  }
  close_ = true;
  return true;
}

void WriteAudit::Write(const WriteOutcome& outcome) {
  if (fd_ < 0) {
    return;
  }
  const std::string line = WriteAuditJson(outcome) + "\n";
  ssize_t wrote = -1;
  int failure = 0;
  {
    const std::lock_guard lock(mutex_);
    do {
      wrote = ::write(fd_, line.data(), line.size());
    } while (wrote < 0 && errno == EINTR);
    failure = wrote < 0 ? errno : 0;
  }
  if (wrote == static_cast<ssize_t>(line.size())) {
    written_.fetch_add(1);
    return;
  }
  // A part of a line is no record: counted as lost like a line not written.
  const std::uint64_t lost = lost_.fetch_add(1) + 1;
  if (lost == 1 || lost % 100 == 0) {
    // The daemon's own domain: a message without one is taken for the
    // module's and shown only with -v.
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "audit file %s: a write's line lost (%s); %llu lost so far", path_.c_str(),
                     failure != 0 ? std::strerror(failure) : "written in part",
                     static_cast<unsigned long long>(lost));
  }
}

}  // namespace dravik::daemon
