#include "hostlib/transport.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "hostlib/host_status.h"

namespace dravik::host {
namespace {

// Room for any one MODBUS/TCP answer (at most 260 bytes); it grows on demand.
constexpr std::size_t kInitialBuffer = 512;
// A flush stops draining after this many reads, so that a line that never
// falls silent cannot hold it forever.
constexpr int kMaxFlushReads = 64;
// The most receive room an announced answer size reserves ahead.
constexpr std::size_t kMaxReserve = 1 << 20;

timespec Remaining(std::int64_t deadline_us) {
  const std::int64_t left = std::max<std::int64_t>(0, deadline_us - g_get_monotonic_time());
  return timespec{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
}

}  // namespace

Transport::Transport(TransportConfig config) : config_(std::move(config)), in_(kInitialBuffer) {}

Transport::~Transport() { Close(); }

void Transport::Close() {
  if (fd_ >= 0) {
    if (watched_) {
      waiter_->Unwatch(fd_);
      watched_ = false;
    }
    ::close(fd_);
    fd_ = -1;
  }
  head_ = tail_ = 0;
}

void Transport::Failed(const std::string& what, int error_number) {
  last_error_ = config_.Describe() + ": " + what;
  if (error_number != 0) {
    last_error_ += std::string(": ") + g_strerror(error_number);
  }
}

bool Transport::Reopen() {
  Close();
  std::string error;
  bool setup = false;
  fd_ = Open(&error, &setup);
  setup_failed_ = fd_ < 0 && setup;
  if (fd_ < 0) {
    last_error_ = error;
    return false;
  }
  ++opens_;
  watched_ = waiter_ != nullptr && waiter_->Watch(fd_);
  last_io_us_ = g_get_monotonic_time();
  return true;
}

std::size_t Transport::DropStale() {
  std::size_t dropped = tail_ - head_;
  head_ = tail_ = 0;
  if (fd_ < 0 || (watched_ && !waiter_->InputSince(fd_))) {
    return dropped;  // nothing has come since a read found the line empty
  }
  for (int i = 0; i < kMaxFlushReads; ++i) {
    int queued = -1;
    const ssize_t n = Read(fd_, in_.data(), in_.size(), false, &queued);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    const int error_number = n < 0 ? errno : 0;
    if (error_number == EINTR) {
      continue;
    }
    NoteEmpty(n, error_number);
    if (n == 0 || (error_number != EAGAIN && error_number != EWOULDBLOCK)) {
      Close();  // the peer has gone: the request goes out on a new line
    }
    break;
  }
  return dropped;
}

std::int32_t Transport::Send(std::span<const iovec> pieces, std::int32_t answer_size) {
  const std::int64_t now = g_get_monotonic_time();
  if (fd_ >= 0 && reopen_) {
    // The connection is given up (a request went unanswered, a deadline
    // passed): it is reset rather than closed, so that it leaves no
    // TIME_WAIT behind. A device that stays silent is reconnected at every
    // attempt; closed the usual way, each left a local port taken for a
    // minute, and a large fleet ran out of them (connects failed, and each
    // one searched the whole port range first).
    const linger reset{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    Close();
  }
  reopen_ = false;
  // Every request starts on a clean line: what an earlier exchange left,
  // buffered or still on the line (the rest of a refused answer, a late or
  // duplicate answer), would otherwise be read as this request's answer.
  if (const std::size_t dropped = DropStale(); dropped > 0) {
    dropped_ += dropped;
    g_log("dravik-host", G_LOG_LEVEL_DEBUG, "%s: dropped %zu byte(s) left from an earlier exchange",
          config_.Describe().c_str(), dropped);
  }
  const bool fresh = fd_ < 0;
  if (fresh && !Reopen()) {
    return kConnectFailed;
  }
  if (answer_size > 0) {
    MakeRoom(std::min(static_cast<std::size_t>(answer_size), kMaxReserve));
  }
  announced_ = answer_size;
  read_since_send_ = 0;
  line_empty_ = false;
  WriteResult result = WriteAll(pieces);
  if (result == WriteResult::kBrokenBeforeAnyByte && !fresh) {
    // The peer went away while the connection was idle; nothing of this
    // request has left, so it can go out again on a new connection.
    if (!Reopen()) {
      return kConnectFailed;
    }
    result = WriteAll(pieces);
  }
  if (result != WriteResult::kOk) {
    Close();
    return kSendFailed;
  }
  // A write that had to wait has taken the time anew.
  last_io_us_ = std::max(now, last_io_us_);
  answer_begun_ = false;
  exchange_deadline_us_ = config_.deadline_ms > 0
                              ? last_io_us_ + std::int64_t{config_.deadline_ms} * 1000
                              : std::numeric_limits<std::int64_t>::max();
  return 0;
}

Transport::WriteResult Transport::WriteAll(std::span<const iovec> pieces) {
  // The usual case: the whole request leaves with one write of the pieces as
  // they are, without copying the list.
  std::size_t total = 0;
  for (const iovec& piece : pieces) {
    total += piece.iov_len;
  }
  if (total == 0) {
    return WriteResult::kOk;
  }
  if (pieces.size() <= IOV_MAX) {
    const ssize_t n = Write(fd_, pieces.data(), static_cast<int>(pieces.size()));
    if (n >= 0 && static_cast<std::size_t>(n) == total) {
      return WriteResult::kOk;
    }
    if (n > 0) {
      return WriteRest(pieces, static_cast<std::size_t>(n));
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error_number = errno;
      Failed("send failed", error_number);
      const bool broken =
          error_number == EPIPE || error_number == ECONNRESET || error_number == ENOTCONN;
      return broken ? WriteResult::kBrokenBeforeAnyByte : WriteResult::kFailed;
    }
  }
  return WriteRest(pieces, 0);
}

Transport::WriteResult Transport::WriteRest(std::span<const iovec> pieces, std::size_t written) {
  std::vector<iovec> left(pieces.begin(), pieces.end());
  std::erase_if(left, [](const iovec& piece) { return piece.iov_len == 0; });
  std::size_t first = 0;
  bool wrote_any = written > 0;
  const std::int64_t deadline = g_get_monotonic_time() + std::int64_t{config_.timeout_ms} * 1000;
  std::size_t done = written;
  for (;;) {
    while (first < left.size() && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (first >= left.size()) {
      last_io_us_ = g_get_monotonic_time();
      return WriteResult::kOk;
    }
    left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + done;
    left[first].iov_len -= done;
    done = 0;
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = Write(fd_, left.data() + first, count);
    if (n < 0) {
      const int error_number = errno;
      if (error_number == EINTR) {
        continue;
      }
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
        const timespec wait = Remaining(deadline);
        if ((wait.tv_sec == 0 && wait.tv_nsec == 0) || WaitReady(fd_, POLLOUT, deadline) == 0) {
          Failed("send timed out after " + std::to_string(config_.timeout_ms) + " ms", 0);
          return WriteResult::kFailed;
        }
        continue;
      }
      Failed("send failed", error_number);
      const bool broken =
          error_number == EPIPE || error_number == ECONNRESET || error_number == ENOTCONN;
      return broken && !wrote_any ? WriteResult::kBrokenBeforeAnyByte : WriteResult::kFailed;
    }
    wrote_any = wrote_any || n > 0;
    done = static_cast<std::size_t>(n);
  }
}

int Transport::WaitReady(int fd, short events, std::int64_t deadline_us) {
  if (waiter_ != nullptr) {
    return waiter_->WaitReady(fd, events, deadline_us);
  }
  pollfd one{fd, events, 0};
  const timespec wait = Remaining(deadline_us);
  return ppoll(&one, 1, &wait, nullptr);
}

void Transport::NoteEmpty(ssize_t n, int error_number) {
  if (watched_ && n < 0 && (error_number == EAGAIN || error_number == EWOULDBLOCK)) {
    waiter_->ReadEmpty(fd_);
  }
}

ssize_t Transport::Read(int fd, std::uint8_t* out, std::size_t room, bool /*wait*/, int* queued) {
  *queued = -1;
  return ::read(fd, out, room);
}

void Transport::MakeRoom(std::size_t bytes) {
  if (head_ == tail_) {
    head_ = tail_ = 0;
  }
  if (in_.size() - tail_ >= bytes) {
    return;
  }
  if (head_ > 0) {
    std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (in_.size() - tail_ < bytes) {
    in_.resize(std::max(in_.size() * 2, tail_ + bytes));
  }
}

Transport::Fill Transport::FillBuffer(std::int64_t deadline_us, bool first) {
  MakeRoom(std::min<std::size_t>(in_.size() / 2, kInitialBuffer));
  // A read that waits by itself saves the poll; it is used for the first
  // wait only, whose timeout is the whole receive timeout.
  bool wait_in_read = first && reads_wait();
  for (;;) {
    if (!wait_in_read) {
      const int ready = WaitReady(fd_, POLLIN, deadline_us);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        Failed("poll failed", errno);
        return Fill::kError;
      }
      if (ready == 0) {
        return Fill::kTimeout;
      }
    }
    int queued = -1;
    const ssize_t n = Read(fd_, in_.data() + tail_, in_.size() - tail_, wait_in_read, &queued);
    if (n > 0) {
      if (sink_ != nullptr) {
        sink_->OnBytesRead({in_.data() + tail_, static_cast<std::size_t>(n)});
      }
      tail_ += static_cast<std::size_t>(n);
      read_since_send_ += static_cast<std::uint64_t>(n);
      last_io_us_ = g_get_monotonic_time();
      line_empty_ = queued == 0;
      line_empty_us_ = last_io_us_;
      if (line_empty_ && watched_) {
        waiter_->ReadEmpty(fd_);
      }
      return Fill::kData;
    }
    if (n == 0) {
      Failed("connection closed by the peer", 0);
      return Fill::kClosed;
    }
    const int error_number = errno;
    NoteEmpty(n, error_number);
    if ((error_number == EAGAIN || error_number == EWOULDBLOCK) && wait_in_read) {
      return Fill::kTimeout;  // the read's own timeout ran out
    }
    if (error_number == EINTR || error_number == EAGAIN || error_number == EWOULDBLOCK) {
      wait_in_read = false;  // the rest of the wait by poll, to the deadline
      continue;
    }
    Failed("receive failed", error_number);
    return error_number == EIO ? Fill::kClosed : Fill::kError;
  }
}

std::size_t Transport::Take(std::uint8_t* out, std::size_t want) {
  const std::size_t n = std::min(want, tail_ - head_);
  if (n > 0) {
    std::memcpy(out, in_.data() + head_, n);
    head_ += n;
  }
  return n;
}

std::int32_t Transport::Recv(std::uint8_t* out, std::int32_t max, std::int32_t mode,
                             std::int32_t* got) {
  std::int32_t dummy = 0;
  if (got == nullptr) {
    got = &dummy;
  }
  *got = 0;
  if (max <= 0 || out == nullptr) {
    return 0;
  }
  const auto want = static_cast<std::size_t>(max);
  std::size_t n = Take(out, want);
  if (n < want && fd_ < 0) {
    *got = static_cast<std::int32_t>(n);
    if (n > 0) {
      return 0;
    }
    if (last_error_.empty()) {
      Failed("not connected", 0);
    }
    return kReceiveFailed;
  }
  // The clock is read only when a wait is needed. The wait ends at the
  // receive timeout or at the exchange deadline, whichever comes first.
  std::int64_t deadline = 0;
  bool cut = false;  // the exchange deadline ends this wait
  if (n < want) {
    const std::int64_t now = g_get_monotonic_time();
    if (now >= exchange_deadline_us_) {
      *got = static_cast<std::int32_t>(n);
      return DeadlinePassed(n);
    }
    deadline = now + std::int64_t{config_.timeout_ms} * 1000;
    if (exchange_deadline_us_ <= deadline) {
      deadline = exchange_deadline_us_;
      cut = true;
    }
  }
  // A read that waits by itself waits the whole receive timeout: not when
  // the deadline comes sooner.
  bool first = !cut;
  bool timed_out = false;
  while (n < want && !(mode == 0 && n > 0)) {
    const Fill fill = FillBuffer(deadline, first);
    first = false;
    if (fill == Fill::kTimeout) {
      timed_out = true;
      break;
    }
    if (fill != Fill::kData) {
      n += Take(out + n, want - n);
      *got = static_cast<std::int32_t>(n);
      Close();
      return kReceiveFailed;
    }
    n += Take(out + n, want - n);
  }
  *got = static_cast<std::int32_t>(n);
  if (timed_out && cut) {
    return DeadlinePassed(n);
  }
  if (n > 0) {
    answer_begun_ = true;
    return 0;
  }
  // Once the answer has begun, a receive that brings nothing more is a short
  // answer, the module's to judge (its CRC, its length); only an exchange
  // that brought no byte at all is a timeout.
  if (answer_begun_) {
    return 0;
  }
  Failed("no answer within " + std::to_string(config_.timeout_ms) + " ms", 0);
  // An answer that comes after the host has given up must not be read as
  // the next request's: where the line can be renewed, it is.
  reopen_ = reopen_ || renewable();
  return kReceiveTimeout;
}

std::int32_t Transport::DeadlinePassed(std::size_t taken) {
  // Past the deadline the exchange is over, however many bytes still
  // trickle in; they belong to no later request, so the line is opened anew
  // for the next one where it can be (the next request drains it anyway).
  Failed("no complete answer within the exchange deadline of " +
             std::to_string(config_.deadline_ms) + " ms",
         0);
  answer_begun_ = answer_begun_ || taken > 0;
  reopen_ = reopen_ || renewable();
  return kReceiveTimeout;
}

std::int32_t Transport::Flush() {
  const bool all_taken = head_ == tail_;
  head_ = tail_ = 0;
  if (fd_ < 0) {
    return 0;
  }
  // Nothing can be pending when the answer was exactly as announced, all of
  // it was taken, and the line said it was empty right after it: the drain
  // would only find EAGAIN.
  if (all_taken && line_empty_ && announced_ > 0 &&
      read_since_send_ == static_cast<std::uint64_t>(announced_) &&
      g_get_monotonic_time() - line_empty_us_ <= kQuietFlushUs) {
    return 0;
  }
  ++flush_drains_;
  for (int i = 0; i < kMaxFlushReads; ++i) {
    int queued = -1;
    const ssize_t n = Read(fd_, in_.data(), in_.size(), false, &queued);
    if (n > 0) {
      if (sink_ != nullptr) {
        sink_->OnBytesRead({in_.data(), static_cast<std::size_t>(n)});
      }
      read_since_send_ += static_cast<std::uint64_t>(n);
      continue;
    }
    const int error_number = n < 0 ? errno : 0;
    if (error_number == EINTR) {
      continue;
    }
    NoteEmpty(n, error_number);
    if (n == 0 || (error_number != EAGAIN && error_number != EWOULDBLOCK)) {
      // The peer is gone: the next send opens the line again.
      Failed(n == 0 ? "connection closed by the peer" : "receive failed", error_number);
      Close();
    }
    break;
  }
  return 0;
}

std::unique_ptr<Transport> MakeTransport(const TransportConfig& config) {
  switch (config.kind) {
    case TransportConfig::Kind::kTcp:
      return MakeTcpTransport(config);
    case TransportConfig::Kind::kSerial:
      return MakeSerialTransport(config);
    case TransportConfig::Kind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace dravik::host
