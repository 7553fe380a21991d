// Test peers for the host's transports: a TCP server on 127.0.0.1 whose
// sessions a test scripts on a thread of their own, and a pseudo-terminal
// pair standing in for a serial line. Every wait is bounded.
//
//   LoopbackServer server;
//   server.Serve([](PeerConnection& c) { c.Read(12); c.Write(Bytes("00 01 ...")); });
//   ... connect a channel to server.port() ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravik::testing {

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Up to n bytes: fewer only when the wait ran out or the other side closed.
  std::vector<std::uint8_t> Read(std::size_t n, int timeout_ms = 3000);
  void Write(const std::vector<std::uint8_t>& bytes);
  // True when the other side has closed within the wait.
  bool WaitForClose(int timeout_ms = 3000);
  void Close();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit LoopbackServer(std::uint16_t port = 0);
  // Stops listening and waits for the sessions to end.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Accepts the next `connections` connections one after another on a
  // thread and runs `session` on each; the connection closes when the
  // session returns.
  void Serve(std::function<void(PeerConnection&)> session, int connections = 1);
  // Serves MBAP frames on the next `connections` connections: reads each
  // request (the 7-byte header and the bytes its length field announces)
  // and writes what `answer` returns for it, nothing when that is empty,
  // until the client closes.
  using Answerer = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;
  void ServeFrames(Answerer answer, int connections = 1);
  // Waits until the sessions started by Serve have ended.
  void Join();
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
};

// A port on 127.0.0.1 that refuses every connection for as long as this
// lives: its socket stays bound and never listens, so the system answers a
// connect with a reset, and no other test can take the port meanwhile (a
// port taken from a closed socket can be bound by a parallel test at any
// moment).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // 0 when no socket could be bound.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A pseudo-terminal: the host opens slave_path() as its serial line, the
// test plays the device on the master side.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] const std::string& slave_path() const { return slave_path_; }
  PeerConnection& master() { return *master_; }
  // Ends the device side: the host's line then reports errors.
  void CloseMaster();

 private:
  std::string slave_path_;
  PeerConnection* master_ = nullptr;
  int keep_slave_ = -1;  // holds the slave open between the host's opens
};

}  // namespace dravik::testing
