#include "sim/tcp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <glib.h>

#include "sim/log.h"
#include "sim/session.h"
#include "sim/stream.h"

namespace dravik::sim {
namespace {

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  port = ntohs(v4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Every started server, for the descriptors they share.
struct Started {
  std::mutex mutex;
  std::vector<TcpServer*> servers;
};

Started& StartedServers() {
  static Started started;
  return started;
}

}  // namespace

bool TcpServer::Listen(const ListenAddress& address, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *error = address.host + ": " + gai_strerror(status);
    return false;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = address.host + ":" + port + ": " + std::strerror(errno);
    close(fd);
    freeaddrinfo(found);
    return false;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  bound_ = AddressText(bound);
  fd_ = fd;
  return true;
}

void TcpServer::Start() {
  {
    Started& started = StartedServers();
    const std::lock_guard lock(started.mutex);
    started.servers.push_back(this);
  }
  std::thread([this] { AcceptLoop(); }).detach();
}

std::int64_t TcpServer::IdlestActivity() {
  const std::lock_guard lock(mutex_);
  std::int64_t oldest = INT64_MAX;
  for (const auto& [id, connection] : connections_) {
    oldest = std::min(oldest, connection->last_active_us.load());
  }
  return oldest;
}

void TcpServer::EvictIdlestOfAll() {
  Started& started = StartedServers();
  const std::lock_guard lock(started.mutex);
  TcpServer* chosen = nullptr;
  std::int64_t oldest = INT64_MAX;
  for (TcpServer* server : started.servers) {
    const std::int64_t activity = server->IdlestActivity();
    if (activity < oldest) {
      oldest = activity;
      chosen = server;
    }
  }
  if (chosen != nullptr) {
    const std::lock_guard table(chosen->mutex_);
    chosen->EvictIdlest();
  }
}

void TcpServer::AcceptLoop() {
  for (;;) {
    AcceptOne();
  }
}

void TcpServer::AcceptOne() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == EINTR || error_number == ECONNABORTED) {
      return;
    }
    refused_log_.Report(LogLevel::kWarning, std::string("accept: ") + std::strerror(error_number));
    if (error_number == EMFILE || error_number == ENFILE) {
      // Out of descriptors: the connection idle longest makes room.
      EvictIdlestOfAll();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  const std::uint64_t id = next_id_++;
  Admit(fd, id, "tcp#" + std::to_string(id) + " " + AddressText(peer), AddressText(peer));
}

void TcpServer::Admit(int fd, std::uint64_t id, const std::string& name, const std::string& peer) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The socket enforces both timeouts itself: a request still costs one
  // recv, an answer one send.
  const auto set_timeout = [fd](int option, int milliseconds) {
    if (milliseconds > 0) {
      const timeval limit{static_cast<time_t>(milliseconds / 1000),
                          static_cast<suseconds_t>(milliseconds % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
    }
  };
  set_timeout(SO_RCVTIMEO, policy_.idle_timeout_ms);
  set_timeout(SO_SNDTIMEO, policy_.send_timeout_ms);
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->name = name;
    connection->last_active_us = g_get_monotonic_time();
    {
      const std::lock_guard lock(mutex_);
      if (connections_.size() >= static_cast<std::size_t>(policy_.max_connections)) {
        EvictIdlest();
      }
      connections_[id] = connection;
    }
    Log(LogLevel::kDebug, "%s: connected", name.c_str());
    // The worker holds its record for as long as it runs (see arrivals.h).
    std::shared_ptr<ConnectionArrivals> arrivals =
        arrivals_ != nullptr ? arrivals_->Begin(bound_, peer) : nullptr;
    try {
      std::thread([this, connection, id, arrivals] { Serve(connection, id, arrivals); }).detach();
    } catch (...) {
      if (arrivals != nullptr) {
        arrivals_->End(arrivals);
      }
      throw;
    }
  } catch (const std::exception& failure) {
    // No thread (or no memory) for this connection: it is refused, the
    // others go on.
    {
      const std::lock_guard lock(mutex_);
      connections_.erase(id);
    }
    close(fd);
    refused_log_.Report(LogLevel::kWarning,
                        name + ": refused: cannot start its worker: " + failure.what());
  }
}

void TcpServer::EvictIdlest() {
  auto idlest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (idlest == connections_.end() ||
        it->second->last_active_us.load() < idlest->second->last_active_us.load()) {
      idlest = it;
    }
  }
  if (idlest == connections_.end()) {
    return;
  }
  const Connection& victim = *idlest->second;
  // Its worker wakes from its read, ends and closes the descriptor.
  shutdown(victim.fd, SHUT_RDWR);
  const std::int64_t idle_ms = (g_get_monotonic_time() - victim.last_active_us.load()) / 1000;
  evicted_log_.Report(LogLevel::kInfo, victim.name + ": closed to make room, idle for " +
                                           std::to_string(idle_ms) + " ms (" +
                                           std::to_string(connections_.size()) + " connections)");
  connections_.erase(idlest);
}

void TcpServer::Serve(const std::shared_ptr<Connection>& connection, std::uint64_t id,
                      const std::shared_ptr<ConnectionArrivals>& arrivals) {
  {
    SocketStream stream(connection->fd, &connection->last_active_us);
    try {
      const int idle = policy_.idle_timeout_ms > 0 ? policy_.idle_timeout_ms : -1;
      Session session(stream, engine_, connection->name, idle, arrivals.get());
      session.Run();
    } catch (const std::exception& failure) {
      Log(LogLevel::kWarning, "%s: closed: %s", connection->name.c_str(), failure.what());
    }
    if (stream.send_timed_out()) {
      Log(LogLevel::kWarning, "%s: the peer took no answer for %d ms: closed",
          connection->name.c_str(), policy_.send_timeout_ms);
    }
    if (arrivals != nullptr) {
      arrivals_->End(arrivals);
    }
    // Out of the table before the descriptor closes (see the header).
    const std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
}

}  // namespace dravik::sim
