// A TCP listener on 127.0.0.1 at a port the system picks (bound before the
// port is known, so no other process can take it), for tests whose peer
// only has to accept: the kernel does, or the test does by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace dravik::testing {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address_);
    auto* any = reinterpret_cast<sockaddr*>(&address_);
    if (fd_ < 0 || bind(fd_, any, sizeof(address_)) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, any, &length) != 0) {
      Close();
    }
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const sockaddr_in& address() const { return address_; }
  [[nodiscard]] std::uint16_t port() const { return ntohs(address_.sin_port); }
  // "127.0.0.1:PORT", as a --tcp option or a fleet file's "tcp" takes it.
  [[nodiscard]] std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

}  // namespace dravik::testing
