#include "tests/dravikd_http/raw_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace dravik::testing {
namespace {

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

void Parse(const std::string& raw, RawResponse* response) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
    return;
  }
  response->status = static_cast<int>(std::strtol(raw.c_str() + 9, nullptr, 10));
  const std::size_t status_end = raw.find("\r\n");
  response->reason = status_end > 13 ? raw.substr(13, status_end - 13) : "";
  std::size_t line = status_end + 2;
  while (line < head_end) {
    const std::size_t end = raw.find("\r\n", line);
    const std::string header = raw.substr(line, end - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') {
        ++value;
      }
      response->headers[name] = header.substr(value);
    }
    line = end + 2;
  }
  response->body = raw.substr(head_end + 4);
}

}  // namespace

RawResponse RawRequest(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& headers, int timeout_ms, const std::string& until,
                       int times) {
  RawResponse response;
  const int fd = Connect(port);
  if (fd < 0) {
    return response;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  if (headers.find("Host:") == std::string::npos) {
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  request += headers + "Connection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return response;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!until.empty()) {
      const std::size_t head_end = raw.find("\r\n\r\n");
      if (head_end != std::string::npos &&
          Count(raw.substr(head_end), until) >= static_cast<std::size_t>(times)) {
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  Parse(raw, &response);
  return response;
}

RawResponse SendAndRead(int fd, const std::string& bytes, int timeout_ms, bool* closed) {
  RawResponse response;
  *closed = false;
  if (!bytes.empty() &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return response;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      *closed = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  Parse(raw, &response);
  return response;
}

RawResponse RawExchange(std::uint16_t port, const std::string& bytes, int timeout_ms) {
  const int fd = Connect(port);
  if (fd < 0) {
    return {};
  }
  bool closed = false;
  RawResponse response = SendAndRead(fd, bytes, timeout_ms, &closed);
  close(fd);
  return response;
}

bool ClosedByPeer(int fd, int timeout_ms) {
  bool closed = false;
  (void)SendAndRead(fd, {}, timeout_ms, &closed);
  return closed;
}

int KeptAliveGet(std::uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) {
    return 0;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  RawResponse response;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      char buffer[8192];
      if (poll(&p, 1, 1000) <= 0) {
        continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(got));
      Parse(raw, &response);
      const auto length = response.headers.find("content-length");
      if (response.status != 0 && length != response.headers.end() &&
          response.body.size() >= std::strtoul(length->second.c_str(), nullptr, 10)) {
        break;
      }
      response = RawResponse{};
    }
  }
  close(fd);
  return response.status;
}

int OpenIdleConnection(std::uint16_t port) { return Connect(port); }

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd"); dir != nullptr) {
    while (readdir(dir) != nullptr) {
      ++count;
    }
    closedir(dir);
  }
  return count;
}

bool PortOpen(std::uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

}  // namespace dravik::testing
