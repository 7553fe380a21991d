#include "tests/hostlib/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace dravik::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::vector<std::uint8_t> PeerConnection::Read(std::size_t n, int timeout_ms) {
  std::vector<std::uint8_t> out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n && fd_ >= 0) {
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, MillisLeft(deadline)) <= 0) {
      break;
    }
    std::uint8_t buf[4096];
    const std::size_t room = std::min(n - out.size(), sizeof(buf));
    const ssize_t got = ::read(fd_, buf, room);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void PeerConnection::Write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

bool PeerConnection::WaitForClose(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, MillisLeft(deadline)) <= 0) {
      return false;
    }
    std::uint8_t buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
  return false;
}

LoopbackServer::LoopbackServer(std::uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = Loopback(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 8) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof(address);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  Join();
  ::close(listener_);
}

void LoopbackServer::Join() {
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

void LoopbackServer::Serve(std::function<void(PeerConnection&)> session, int connections) {
  threads_.emplace_back([this, session = std::move(session), connections] {
    for (int i = 0; i < connections && !stopping_; ++i) {
      // Wait for the client in short steps so that the destructor is never
      // held up for long.
      int fd = -1;
      for (int step = 0; step < 100 && fd < 0 && !stopping_; ++step) {
        pollfd in{listener_, POLLIN, 0};
        if (poll(&in, 1, 50) > 0) {
          fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
      }
      if (fd < 0) {
        return;
      }
      ++accepted_;
      PeerConnection connection(fd);
      session(connection);
    }
  });
}

void LoopbackServer::ServeFrames(Answerer answer, int connections) {
  constexpr int kMaxFrames = 100000;
  Serve(
      [answer = std::move(answer)](PeerConnection& c) {
        for (int i = 0; i < kMaxFrames; ++i) {
          std::vector<std::uint8_t> request = c.Read(7);
          if (request.size() != 7) {
            return;
          }
          const std::size_t length = (request[4] << 8) | request[5];
          if (length > 1) {
            const std::vector<std::uint8_t> rest = c.Read(length - 1);
            request.insert(request.end(), rest.begin(), rest.end());
          }
          const std::vector<std::uint8_t> reply = answer(request);
          if (!reply.empty()) {
            c.Write(reply);
          }
        }
      },
      connections);
}

RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) {
    return;
  }
  // No SO_REUSEADDR: without it on both sockets no other may bind the port.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

PtyPair::PtyPair() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master, name, sizeof(name)) != 0) {
    throw std::runtime_error("no pseudo-terminal name");
  }
  slave_path_ = name;
  // The master echoes nothing and passes bytes unchanged once the slave is
  // raw; the host puts the slave into raw mode when it opens it. Keeping a
  // slave descriptor open here stops the master from reporting a hang-up
  // while the host has the line closed.
  keep_slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  tcgetattr(keep_slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(keep_slave_, TCSANOW, &tio);
  master_ = new PeerConnection(master);
}

PtyPair::~PtyPair() {
  delete master_;
  if (keep_slave_ >= 0) {
    ::close(keep_slave_);
  }
}

void PtyPair::CloseMaster() { master_->Close(); }

}  // namespace dravik::testing
