// dravik-sim's connection policy against peers that would lock a naive
// server: idle connections, more connections than the table holds, a peer
// that sends and never reads, and a process that cannot start more threads.
// After each, a new client must be served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_harness.h"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ByteVector kRequest = Bytes("00 07 00 00 00 06 F7 03 00 10 00 01");
const ByteVector kAnswer = Bytes("00 07 00 00 00 05 F7 03 02 12 34");

std::vector<std::string> Device(std::vector<std::string> args) {
  args.insert(args.begin(), {"--holding", "16=0x1234"});
  return args;
}

// A new client gets its answer: the server is neither locked nor gone.
void ExpectServed(const SimProcess& sim) {
  SimClient client(sim.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Exchange(kRequest, kAnswer.size()), kAnswer);
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ConnectionPolicy, AnIdleConnectionIsClosedAfterTheIdleTimeoutAndABusyOneIsNot) {
  SimProcess sim(Device({"--idle-timeout", "400", "-v"}));
  ASSERT_TRUE(sim.started());
  SimClient idle(sim.port());
  SimClient busy(sim.port());
  ASSERT_TRUE(idle.connected() && busy.connected());
  const auto start = Clock::now();
  // The busy client asks every 100 ms for a second, well inside the timeout.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(busy.Exchange(kRequest, kAnswer.size()), kAnswer) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(idle.WaitClosed(3000));
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_EQ(busy.Exchange(kRequest, kAnswer.size()), kAnswer);
  EXPECT_TRUE(busy.WaitClosed(3000));  // once it falls silent
  EXPECT_TRUE(sim.WaitLog("idle for 400 ms: closed"));
  ExpectServed(sim);
}

TEST(ConnectionPolicy, AFullTableClosesTheConnectionIdleLongestForANewClient) {
  SimProcess sim(Device({"--max-connections", "3", "-v"}));
  ASSERT_TRUE(sim.started());
  SimClient oldest(sim.port());
  SimClient second(sim.port());
  SimClient third(sim.port());
  ASSERT_TRUE(sim.WaitLog("tcp#3"));
  std::this_thread::sleep_for(50ms);
  // The first to connect has been silent longest: the others ask, later.
  EXPECT_EQ(second.Exchange(kRequest, kAnswer.size()), kAnswer);
  EXPECT_EQ(third.Exchange(kRequest, kAnswer.size()), kAnswer);
  SimClient newcomer(sim.port());
  EXPECT_EQ(newcomer.Exchange(kRequest, kAnswer.size()), kAnswer);
  EXPECT_TRUE(oldest.WaitClosed(3000));
  EXPECT_EQ(second.Exchange(kRequest, kAnswer.size()), kAnswer);
  EXPECT_EQ(third.Exchange(kRequest, kAnswer.size()), kAnswer);
  EXPECT_TRUE(sim.WaitLog("tcp#1 127.0.0.1:"));
  EXPECT_TRUE(sim.WaitLog("closed to make room"));
}

// Far more idle peers than the table holds: a health check is still served,
// and the closings to make room fill a few log lines, not one each.
TEST(ConnectionPolicy, ThousandsOfIdlePeersCannotLockOutAHealthCheck) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  const std::size_t peers = std::min<std::size_t>(2000, files.rlim_cur - 64);
  ASSERT_GE(peers, 300U) << "too few descriptors for the test";
  SimProcess sim(Device({"--max-connections", "256"}));
  ASSERT_TRUE(sim.started());
  std::vector<std::unique_ptr<SimClient>> idle;
  idle.reserve(peers);
  for (std::size_t i = 0; i < peers; ++i) {
    idle.push_back(std::make_unique<SimClient>(sim.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ExpectServed(sim);
  // Every connection beyond the table closed the one idle longest.
  ASSERT_TRUE(sim.WaitLog("closed to make room"));
  EXPECT_TRUE(idle.front()->WaitClosed(3000));
  EXPECT_LT(Count(sim.Log(), "closed to make room"), 20U) << "not throttled";
  EXPECT_TRUE(sim.Alive());
}

// A storm of connections on some listening ports, far more than the
// simulator has descriptors for, while a client of another port asks for
// health checks: every check is answered in the storm's midst (the quiet
// port has no connection of its own to close, so it makes room by closing
// the one idle longest of any port), and the stormed ports serve a new
// client too. The quiet port is the last one listed, the one a single
// accepting thread for every port reached last. Bounded: 320 connections.
// (Not under the sanitizers: without a free descriptor UndefinedBehavior-
// Sanitizer cannot check memory, which it does through a pipe, and ends the
// simulator at its next virtual call.)
TEST(ConnectionPolicy, AConnectStormOnSomePortsDoesNotShutOutAnother) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "descriptor exhaustion does not mix with the sanitizers";
#else
  constexpr int kStormedPorts = 8;
  constexpr std::size_t kStormThreads = 8;
  constexpr std::size_t kHeldPerThread = 40;
  std::string command = std::string("ulimit -n 64 && exec ") + DRAVIK_SIM_PATH;
  for (const std::string& arg : Device({})) {
    command += " " + arg;
  }
  for (int i = 0; i <= kStormedPorts; ++i) {
    command += " --listen 127.0.0.1:0";
  }
  SimProcess sim(PeerProgram{"/bin/sh"}, {"-c", command});
  ASSERT_TRUE(sim.started()) << sim.Log();
  std::vector<std::uint16_t> ports{sim.port()};
  for (int i = 1; i <= kStormedPorts; ++i) {
    const std::string rest = sim.WaitLine("listening on 127.0.0.1:");
    ports.push_back(static_cast<std::uint16_t>(std::strtoul(rest.c_str(), nullptr, 10)));
    ASSERT_NE(ports.back(), 0) << i;
  }
  const std::uint16_t quiet = ports.back();
  ports.pop_back();
  std::vector<std::vector<std::unique_ptr<SimClient>>> held(kStormThreads);
  std::vector<std::thread> storm;
  for (std::size_t t = 0; t < kStormThreads; ++t) {
    storm.emplace_back([&, t] {
      for (std::size_t i = 0; i < kHeldPerThread; ++i) {
        held[t].push_back(std::make_unique<SimClient>(ports[(t + i) % ports.size()]));
      }
    });
  }
  for (std::thread& thread : storm) {
    thread.join();
  }
  std::size_t connected = 0;
  for (const auto& clients : held) {
    for (const auto& client : clients) {
      connected += client->connected() ? 1 : 0;
    }
  }
  ASSERT_EQ(connected, kStormThreads * kHeldPerThread) << "the system refused the storm";
  for (int i = 0; i < 10; ++i) {
    SimClient client(quiet);
    ASSERT_TRUE(client.connected()) << i;
    EXPECT_EQ(client.Exchange(kRequest, kAnswer.size(), 2000), kAnswer) << "health check " << i;
  }
  for (const std::uint16_t port : ports) {
    SimClient client(port);
    ASSERT_TRUE(client.connected()) << port;
    EXPECT_EQ(client.Exchange(kRequest, kAnswer.size()), kAnswer) << port;
  }
  EXPECT_TRUE(sim.Alive());
#endif
}

// A client that sends requests and never reads their answers: once the
// socket buffers are full, the worker's send waits, and the send timeout
// ends it.
TEST(ConnectionPolicy, APeerThatNeverReadsDoesNotHoldAWorkerPastTheSendTimeout) {
  SimProcess sim(Device({"--send-timeout", "300", "--holding", "0=0"}));
  ASSERT_TRUE(sim.started());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sim.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking: the connection completes while the poll waits.
  const int connecting = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ASSERT_TRUE(connecting == 0 || errno == EINPROGRESS) << std::strerror(errno);
  pollfd out{fd, POLLOUT, 0};
  ASSERT_EQ(poll(&out, 1, 3000), 1);
  // 125 registers per answer: the answers fill the buffers long before the
  // requests do. At most 100 000 requests, at most 10 s.
  const ByteVector request = Bytes("00 01 00 00 00 06 F7 03 00 00 00 7D");
  const auto give_up = Clock::now() + 10s;
  int sent = 0;
  while (sent < 100000 && Clock::now() < give_up) {
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(request.size())) {
      ++sent;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;  // the server has closed the connection
    }
    out.revents = 0;
    if (poll(&out, 1, 500) == 0) {
      break;  // the server no longer reads: its worker waits in a send
    }
  }
  EXPECT_GT(sent, 100);
  EXPECT_TRUE(sim.WaitLog("the peer took no answer for 300 ms: closed", 5000)) << sim.Log();
  close(fd);
  ExpectServed(sim);
}

// With too little address space for another thread's stack, a new
// connection is refused with a reason; the simulator and its other clients
// go on. (Not under the sanitizers, whose shadow memory needs far more.)
TEST(ConnectionPolicy, ANewConnectionWithoutAWorkerIsRefusedAndTheProcessLives) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address space limits do not mix with the sanitizers";
#else
  // Room for the simulator as it starts, and for a few threads' stacks
  // (8 MiB each) more: measured, so that the limit suits any machine. The
  // room stays under the 64 MiB that glibc reserves for a thread's own
  // malloc arena: when one fits (the listening thread's first allocation
  // can get it) it takes all of the room for good, and no worker, nor any
  // later connection, is ever served.
  long start_kib = 0;
  {
    SimProcess probe(Device({}));
    ASSERT_TRUE(probe.started());
    std::ifstream status("/proc/" + std::to_string(probe.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) {
        start_kib = std::stol(line.substr(7));
      }
    }
  }
  ASSERT_GT(start_kib, 0);
  const std::string limit = std::to_string(start_kib + 48L * 1024);
  SimProcess sim(PeerProgram{"/bin/sh"},
                 {"-c", "ulimit -v " + limit + " && exec " + DRAVIK_SIM_PATH +
                            " --listen 127.0.0.1:0 --holding 16=0x1234"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  std::vector<std::unique_ptr<SimClient>> clients;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    clients.push_back(std::make_unique<SimClient>(sim.port()));
    ASSERT_TRUE(clients.back()->connected());
    // A refused connection is closed at once, without an answer.
    const ByteVector answer = clients.back()->Exchange(kRequest, kAnswer.size(), 1000);
    refused = answer.empty();
    if (!refused) {
      EXPECT_EQ(answer, kAnswer) << i;
    }
  }
  ASSERT_TRUE(refused) << "every connection got a worker; the limit is too high";
  EXPECT_TRUE(sim.WaitLog("refused: cannot start its worker")) << sim.Log();
  EXPECT_TRUE(sim.Alive());
  // The clients already served still are.
  EXPECT_EQ(clients.front()->Exchange(kRequest, kAnswer.size()), kAnswer);
  clients.clear();  // their workers end and give their memory back
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    SimClient client(sim.port());
    served = client.Exchange(kRequest, kAnswer.size(), 1000) == kAnswer;
    if (!served) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(sim.Alive());
#endif
}

}  // namespace
}  // namespace dravik::testing
