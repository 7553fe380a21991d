// The far end of the raw ping-pong: for every request of a fixed size it
// sends back an answer of a fixed size, with one blocking recv and one send
// per exchange. The answer is a well-formed read-registers answer that
// echoes the request's transaction identifier.
//
//   dravik-bench-raw-server REQUEST_SIZE ANSWER_SIZE
//
// Listens on 127.0.0.1 (a free port), prints "listening on 127.0.0.1:PORT"
// and serves every connection on a thread of its own until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void Serve(int fd, std::size_t request_size, std::size_t answer_size) {
  std::vector<std::uint8_t> request(request_size);
  std::vector<std::uint8_t> answer(answer_size);
  // Header, unit 0xF7, function 3, byte count; the registers hold their index.
  answer[4] = static_cast<std::uint8_t>((answer_size - 6) >> 8);
  answer[5] = static_cast<std::uint8_t>(answer_size - 6);
  answer[6] = 0xF7;
  answer[7] = 0x03;
  answer[8] = 250;
  for (std::size_t i = 9; i + 1 < answer_size; i += 2) {
    answer[i + 1] = static_cast<std::uint8_t>((i - 9) / 2);
  }
  for (;;) {
    if (recv(fd, request.data(), request.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(request.size())) {
      break;
    }
    answer[0] = request[0];
    answer[1] = request[1];
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size())) {
      break;
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dravik-bench-raw-server REQUEST_SIZE ANSWER_SIZE\n");
    return 2;
  }
  const auto request_size = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  const auto answer_size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  if (request_size < 2 || answer_size < 10 || answer_size > 4096) {
    std::fprintf(stderr, "dravik-bench-raw-server: sizes out of range\n");
    return 2;
  }
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 64) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("dravik-bench-raw-server");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd, request_size, answer_size).detach();
  }
}
