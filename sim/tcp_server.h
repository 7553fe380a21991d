// The TCP end: one listening socket, an accepting thread of its own, and one
// thread per connection running a Session with blocking reads. Each
// listening socket has its own accepting thread, so that a connect storm on
// one port (its accepts, its workers' starts, its back-off when descriptors
// run out) never holds up the accepts of another. Blocking per-connection
// threads keep the hot path at one recv and one send per request, and let
// delays and byte-by-byte answers simply sleep without holding up others.
//
// The connection policy of a server that peers cannot lock:
//   - a connection that sends nothing for the idle timeout is closed;
//   - an answer that the peer does not take within the send timeout closes
//     the connection, so a peer that sends and never reads cannot pin a
//     worker in a blocking send;
//   - when the table is full, the connection idle longest is closed to make
//     room: a new client (a health check) is always served;
//   - a connection whose worker cannot be started (threads or memory
//     exhausted) is refused with a logged reason, never the process;
//   - refusals and closings to make room are logged in one line per second
//     at most, with their count.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "sim/arrivals.h"
#include "sim/engine.h"
#include "sim/log_throttle.h"

namespace dravik::sim {

// "127.0.0.1:1502", "[::1]:0", "localhost:1502": port 0 picks a free port.
using ListenAddress = common::Endpoint;

struct ConnectionPolicy {
  int max_connections = 1024;
  int idle_timeout_ms = 60000;  // 0: never
  int send_timeout_ms = 5000;
};

class TcpServer {
 public:
  // `arrivals`, when given, records every connection's polls.
  TcpServer(Engine& engine, ConnectionPolicy policy, ArrivalLog* arrivals = nullptr)
      : engine_(engine), policy_(policy), arrivals_(arrivals) {}
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  bool Listen(const ListenAddress& address, std::string* error);
  // "127.0.0.1:40123" or "[::1]:40123": the address really bound (port 0
  // replaced by the one the system picked).
  [[nodiscard]] const std::string& bound() const { return bound_; }
  // Starts accepting on a thread of its own. A started server lives until
  // the process ends.
  void Start();

 private:
  struct Connection {
    int fd = -1;
    std::string name;
    std::atomic<std::int64_t> last_active_us{0};  // the last byte read or written
  };

  void AcceptLoop();
  // One accept on the listening socket (which has a connection waiting, or
  // blocks for one), and the connection's admission.
  void AcceptOne();
  void Admit(int fd, std::uint64_t id, const std::string& name, const std::string& peer);
  // Closes the connection idle longest (under the table's lock).
  void EvictIdlest();
  // The last activity of the connection idle longest (INT64_MAX: none).
  std::int64_t IdlestActivity();
  // Out of descriptors, which every server shares: closes the connection
  // idle longest of all started servers, so that a port without
  // connections of its own can still make room for its client.
  static void EvictIdlestOfAll();
  void Serve(const std::shared_ptr<Connection>& connection, std::uint64_t id,
             const std::shared_ptr<ConnectionArrivals>& arrivals);

  Engine& engine_;
  ConnectionPolicy policy_;
  ArrivalLog* arrivals_;
  int fd_ = -1;
  std::string bound_;
  std::uint64_t next_id_ = 1;
  // The connections being served; a connection leaves the table before its
  // descriptor is closed, so a shutdown from the table never hits a reused
  // descriptor.
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  LogThrottle refused_log_;  // the accepting thread's own
  // Under mutex_: any server's accepting thread may close a connection of
  // this one to make room (EvictIdlestOfAll).
  LogThrottle evicted_log_;
};

}  // namespace dravik::sim
