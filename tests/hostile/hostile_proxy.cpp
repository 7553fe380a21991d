#include "tests/hostile/hostile_proxy.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <stdexcept>
#include <thread>

#include "wire/crc16.h"
#include "wire/mbap.h"

namespace dravik::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Exactly `n` bytes into `out`, waiting in slices of 50 ms so that a stop is
// seen; false when the other side closed, `stopping` was raised or
// `limit_ms` passed.
bool ReadExactly(int fd, std::size_t n, Frame* out, const std::atomic<bool>& stopping,
                 int limit_ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (n > 0) {
    if (stopping || Clock::now() > give_up) {
      return false;
    }
    pollfd in{fd, POLLIN, 0};
    const int ready = poll(&in, 1, 50);
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready <= 0) {
      continue;
    }
    std::uint8_t buffer[512];
    const ssize_t got = read(fd, buffer, std::min(n, sizeof buffer));
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      return false;
    }
    out->insert(out->end(), buffer, buffer + got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One MBAP frame: the header, then what its length field announces.
bool ReadFrame(int fd, Frame* frame, const std::atomic<bool>& stopping, int limit_ms) {
  frame->clear();
  if (!ReadExactly(fd, wire::kHeaderSize, frame, stopping, limit_ms)) {
    return false;
  }
  const std::uint16_t length = wire::GetU16(frame->data() + wire::kLengthAt);
  return length >= 1 && ReadExactly(fd, length - 1U, frame, stopping, limit_ms);
}

// Until the peer has acknowledged every byte written to `fd` (they are in
// its receive queue, where its next read finds them), at most `limit_ms`. A
// write on loopback returns before the bytes are delivered when the machine
// defers the delivery (a loaded machine).
void WaitDelivered(int fd, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int unacknowledged = 0;
  while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether `fd` has input waiting now.
bool Readable(int fd) {
  pollfd in{fd, POLLIN, 0};
  return poll(&in, 1, 0) == 1 && (in.revents & POLLIN) != 0;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const char* HostilityName(Hostility hostility) {
  switch (hostility) {
    case Hostility::kNone:
      return "none";
    case Hostility::kWrongTid:
      return "wrong_transaction_id";
    case Hostility::kWrongFunction:
      return "wrong_function";
    case Hostility::kWrongUnit:
      return "wrong_unit";
    case Hostility::kLengthZero:
      return "length_0";
    case Hostility::kLengthShort:
      return "length_short";
    case Hostility::kLengthLong:
      return "length_long";
    case Hostility::kLength65535:
      return "length_65535";
    case Hostility::kDrip:
      return "drip";
    case Hostility::kTrickle:
      return "trickle_past_the_deadline";
    case Hostility::kExtraBytes:
      return "extra_bytes";
    case Hostility::kDuplicate:
      return "duplicate_answer";
    case Hostility::kCloseAfterAccept:
      return "close_after_accept";
    case Hostility::kNeverAccept:
      return "never_accept";
  }
  return "?";
}

HostileProxy::HostileProxy(std::uint16_t upstream_port, bool crc)
    : upstream_port_(upstream_port), crc_(crc) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the hostile proxy cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HostileProxy::~HostileProxy() {
  stopping_ = true;
  released_cv_.notify_all();
  acceptor_.join();
  const std::lock_guard lock(sessions_mutex_);
  for (std::thread& session : sessions_) {
    session.join();
  }
  close(listener_);
}

void HostileProxy::Arm(Hostility hostility, std::size_t function_at) {
  const std::lock_guard lock(mutex_);
  armed_ = hostility;
  function_at_ = function_at;
  released_ = hostility != Hostility::kNeverAccept;
  finished_ = false;
}

bool HostileProxy::WaitFinished(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return released_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [this] { return finished_; });
}

void HostileProxy::Release() {
  {
    const std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

Hostility HostileProxy::Take() {
  const std::lock_guard lock(mutex_);
  const Hostility taken = armed_;
  if (taken == Hostility::kCloseAfterAccept || taken == Hostility::kNeverAccept) {
    return Hostility::kNone;  // the acceptor's to spend
  }
  armed_ = Hostility::kNone;
  if (taken != Hostility::kNone) {
    ++spent_;
  }
  return taken;
}

void HostileProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd in{listener_, POLLIN, 0};
    if (poll(&in, 1, 50) <= 0) {
      continue;
    }
    {
      std::unique_lock lock(mutex_);
      if (!released_) {
        // A connection waits in the listen queue, completed by the kernel,
        // and is not accepted.
        if (armed_ == Hostility::kNeverAccept) {
          armed_ = Hostility::kNone;
          ++spent_;
          finished_ = true;
        }
        released_cv_.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
    }
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    bool close_now = false;
    {
      const std::lock_guard lock(mutex_);
      if (armed_ == Hostility::kCloseAfterAccept) {
        close_now = true;
        armed_ = Hostility::kNone;
        ++spent_;
        finished_ = true;
      }
    }
    if (close_now) {
      close(client);
      continue;
    }
    const std::lock_guard lock(sessions_mutex_);
    sessions_.emplace_back([this, client] { Serve(client); });
  }
}

void HostileProxy::Serve(int client) {
  NoDelay(client);
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(upstream_port_);
  if (upstream < 0 ||
      connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    if (upstream >= 0) {
      close(upstream);
    }
    return;
  }
  NoDelay(upstream);
  Frame request;
  Frame answer;
  // A client may wait long between requests; the simulator answers at once.
  while (ReadFrame(client, &request, stopping_, 60000)) {
    if (!WriteAll(upstream, request) || !ReadFrame(upstream, &answer, stopping_, 3000)) {
      break;
    }
    const Hostility hostility = Take();
    if (hostility == Hostility::kNone) {
      if (!WriteAll(client, answer)) {
        break;
      }
      continue;
    }
    bool going_on = WriteHostile(client, answer, hostility);
    // Finished means arrived: the test's next request must find whatever
    // the hostility sent already on its line.
    WaitDelivered(client, 2000);
    // Requests the client sent meanwhile belong to the call that met the
    // hostility (a transit receive polls right after the write's answer):
    // they reach the device now, not during the next call, where a late
    // poll on this connection would take the line's answer from it.
    while (going_on && Readable(client)) {
      going_on = ReadFrame(client, &request, stopping_, 1000) && WriteAll(upstream, request) &&
                 ReadFrame(upstream, &answer, stopping_, 3000) && WriteAll(client, answer);
      WaitDelivered(client, 2000);
    }
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    released_cv_.notify_all();
    if (!going_on) {
      break;
    }
  }
  close(upstream);
  close(client);
}

bool HostileProxy::WriteHostile(int client, Frame answer, Hostility hostility) {
  std::size_t function_at = 0;
  {
    const std::lock_guard lock(mutex_);
    function_at = function_at_;
  }
  const auto length = static_cast<std::uint16_t>(answer.size() - wire::kBytesBeforeUnit);
  auto set_length = [&answer](std::uint16_t value) {
    wire::PutU16(answer.data() + wire::kLengthAt, value);
  };
  switch (hostility) {
    case Hostility::kWrongTid:
      wire::PutU16(answer.data(), wire::GetU16(answer.data()) + 0x1111);
      break;
    case Hostility::kWrongFunction:
      if (function_at < answer.size()) {
        answer[function_at] = answer[function_at] == 0x11 ? 0x12 : 0x11;
      }
      break;
    case Hostility::kWrongUnit:
      answer[wire::kUnitAt] ^= 0xFF;
      break;
    case Hostility::kLengthZero:
      set_length(0);
      break;
    case Hostility::kLengthShort:
      set_length(length - 2);
      break;
    case Hostility::kLengthLong:
      set_length(length + 5);
      break;
    case Hostility::kLength65535:
      set_length(0xFFFF);
      break;
    case Hostility::kDrip:
      for (const std::uint8_t byte : answer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stopping_ || !WriteAll(client, {&byte, 1})) {
          return false;
        }
      }
      return true;
    case Hostility::kTrickle: {
      set_length(0xFFFF);
      if (!WriteAll(client, {answer.data(), wire::kHeaderSize})) {
        return false;
      }
      // At most 20 s; the host gives up (and closes) long before.
      const std::uint8_t zero = 0;
      for (int i = 0; i < 200 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!WriteAll(client, {&zero, 1})) {
          return false;
        }
      }
      return false;
    }
    case Hostility::kExtraBytes:
      answer.insert(answer.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
      return WriteAll(client, answer);
    case Hostility::kDuplicate:
      if (!WriteAll(client, answer)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return WriteAll(client, answer);
    case Hostility::kNone:
    case Hostility::kCloseAfterAccept:
    case Hostility::kNeverAccept:
      break;
  }
  if (crc_ && answer.size() >= wire::kHeaderSize + wire::kCrcSize) {
    // The changed field must be what the host meets, not a CRC mismatch.
    const std::size_t body = answer.size() - wire::kCrcSize;
    wire::PutCrc16(answer.data() + body, wire::Crc16({answer.data(), body}));
  }
  return WriteAll(client, answer);
}

}  // namespace dravik::testing
