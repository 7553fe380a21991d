// TCP: a socket connected within the connect timeout, with Nagle's delay
// off so that each request leaves at once. Once connected the socket blocks,
// with the receive timeout as its SO_RCVTIMEO, so that the first wait of a
// receive is the read itself; writes and the reads that must not wait say
// MSG_DONTWAIT. With a waiter the socket stays non-blocking and every wait,
// the connect's too, is the waiter's, and so is the wait for a name: a
// host name (not an address) is looked up on a thread of its own while the
// caller waits for it through the waiter, so that a slow DNS answer holds
// one line, not every line of an event loop. TCP_INQ makes every read
// report what is still queued, which lets a flush after a complete answer
// skip its drain.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

#include "hostlib/transport.h"

namespace dravik::host {
namespace {

// Name lookups under way on threads of their own, and how many may be.
constexpr int kMaxLookups = 8;
std::atomic<int> g_lookups{0};

// One lookup on a thread of its own; whoever gives up first leaves the
// result to the other to free.
struct Lookup {
  std::mutex mutex;
  int rc = EAI_AGAIN;
  addrinfo* found = nullptr;
  int done_fd = -1;  // an eventfd, readable once the lookup has ended
  ~Lookup() {
    if (found != nullptr) {
      freeaddrinfo(found);
    }
    if (done_fd >= 0) {
      close(done_fd);
    }
  }
  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
};

// getaddrinfo for `host`, waiting through `waiter` up to `deadline_us`:
// an address needs no lookup; a name is looked up on a thread. 0 with
// *found, or an EAI_ code (EAI_AGAIN with *why: no answer in time, or too
// many lookups under way).
int Resolve(const std::string& host, const std::string& port, const addrinfo& hints, Waiter* waiter,
            std::int64_t deadline_us, addrinfo** found, std::string* why) {
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  const int direct = getaddrinfo(host.c_str(), port.c_str(), &numeric, found);
  if (direct != EAI_NONAME || waiter == nullptr) {
    return direct == EAI_NONAME ? getaddrinfo(host.c_str(), port.c_str(), &hints, found) : direct;
  }
  if (g_lookups.fetch_add(1) >= kMaxLookups) {
    g_lookups.fetch_sub(1);
    *why = std::to_string(kMaxLookups) + " name lookups under way already";
    return EAI_AGAIN;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->done_fd < 0) {
    g_lookups.fetch_sub(1);
    *why = std::string("eventfd: ") + g_strerror(errno);
    return EAI_SYSTEM;
  }
  std::thread([lookup, host, port, hints] {
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    {
      const std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->found = rc == 0 ? result : nullptr;
    }
    const std::uint64_t one = 1;
    (void)!write(lookup->done_fd, &one, sizeof(one));
    g_lookups.fetch_sub(1);
  }).detach();
  int ready = 0;
  do {
    ready = waiter->WaitReady(lookup->done_fd, POLLIN, deadline_us);
  } while (ready < 0 && errno == EINTR);
  const std::lock_guard lock(lookup->mutex);
  if (ready <= 0 || (lookup->rc == 0 && lookup->found == nullptr)) {
    *why = "no answer in time";
    return EAI_AGAIN;
  }
  *found = lookup->found;
  lookup->found = nullptr;  // the caller's now
  return lookup->rc;
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const TransportConfig& config) : Transport(config) {}
  ~TcpTransport() override = default;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

 protected:
  int Open(std::string* error, bool* /*setup*/) override {
    const TransportConfig& c = config();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(c.port);
    std::string why;
    const std::int64_t deadline =
        g_get_monotonic_time() + std::int64_t{c.connect_timeout_ms} * 1000;
    const int lookup = Resolve(c.host, port, hints, waiter(), deadline, &found, &why);
    if (lookup != 0) {
      *error = c.Describe() + ": cannot resolve " + c.host + ": " +
               (why.empty() ? std::string(gai_strerror(lookup)) : why);
      return -1;
    }
    std::string reason = "no address";
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ConnectOne(a, c.connect_timeout_ms, &reason);
    }
    freeaddrinfo(found);
    if (fd < 0) {
      *error = "connect to " + c.Describe().substr(4) + " failed: " + reason;
      return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    inq_ = setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof(on)) == 0;
    reads_wait_ = false;
    const int flags = fcntl(fd, F_GETFL);
    if (c.timeout_ms > 0 && flags >= 0 && waiter() == nullptr) {
      const timeval limit{static_cast<time_t>(c.timeout_ms / 1000),
                          static_cast<suseconds_t>(c.timeout_ms % 1000) * 1000};
      reads_wait_ = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 &&
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    return fd;
  }

  ssize_t Read(int fd, std::uint8_t* out, std::size_t room, bool wait, int* queued) override {
    iovec piece{out, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (inq_) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
    }
    const ssize_t n = recvmsg(fd, &message, wait && reads_wait_ ? 0 : MSG_DONTWAIT);
    *queued = -1;
    if (n > 0 && inq_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
          std::memcpy(queued, CMSG_DATA(c), sizeof(int));
        }
      }
    }
    return n;
  }

  [[nodiscard]] bool reads_wait() const override { return reads_wait_; }

  [[nodiscard]] bool renewable() const override { return true; }

  ssize_t Write(int fd, const iovec* pieces, int count) override {
    // sendmsg is writev for sockets, with MSG_NOSIGNAL: a closed peer gives
    // EPIPE instead of a SIGPIPE that would end the host.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

 private:
  int ConnectOne(const addrinfo* a, int timeout_ms, std::string* reason) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *reason = g_strerror(errno);
      return -1;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      return fd;
    }
    if (errno != EINPROGRESS) {
      *reason = g_strerror(errno);
      close(fd);
      return -1;
    }
    int ready = 0;
    if (waiter() != nullptr) {
      const std::int64_t deadline = g_get_monotonic_time() + std::int64_t{timeout_ms} * 1000;
      do {
        ready = waiter()->WaitReady(fd, POLLOUT, deadline);
      } while (ready < 0 && errno == EINTR);
    } else {
      pollfd out{fd, POLLOUT, 0};
      do {
        ready = poll(&out, 1, timeout_ms);
      } while (ready < 0 && errno == EINTR);
    }
    if (ready == 0) {
      *reason = "no answer within " + std::to_string(timeout_ms) + " ms";
      close(fd);
      return -1;
    }
    int error_number = 0;
    socklen_t length = sizeof(error_number);
    if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
      error_number = errno;
    }
    if (error_number != 0) {
      *reason = g_strerror(error_number);
      close(fd);
      return -1;
    }
    return fd;
  }

  bool inq_ = false;
  bool reads_wait_ = false;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(const TransportConfig& config) {
  return std::make_unique<TcpTransport>(config);
}

}  // namespace dravik::host
