// The waits a signal handler can interrupt: a receive from a peer that never
// answers ends as soon as Interrupt() is called (not at its timeout), and so
// does every later wait, a connect's and a sleep's too. The bounds are far
// below the timeouts and generous for a loaded machine; what is judged is
// that the wait ended by the interruption, not by its timeout.
#include "hostlib/interruptible_waiter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "hostlib/host_status.h"
#include "hostlib/transport.h"
#include "tests/hostlib/loopback_peer.h"
#include "tests/support/fake_host.h"

namespace dravik::host {
namespace {

using dravik::testing::Bytes;
using dravik::testing::ByteVector;
using dravik::testing::LoopbackServer;
using dravik::testing::PeerConnection;
using namespace std::chrono_literals;

constexpr int kTimeoutMs = 20000;  // what an uninterrupted wait would take

TransportConfig Tcp(std::uint16_t port) {
  TransportConfig c;
  c.kind = TransportConfig::Kind::kTcp;
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = kTimeoutMs;
  c.connect_timeout_ms = kTimeoutMs;
  return c;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(InterruptibleWaiter, AnInterruptEndsTheReceiveInProgress) {
  LoopbackServer server;
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  server.Serve([finished](PeerConnection& c) {
    c.Read(12);  // the request, never answered
    finished.wait_for(30s);
  });
  InterruptibleWaiter waiter;
  ASSERT_TRUE(waiter.ok());
  std::unique_ptr<Transport> t = MakeTransport(Tcp(server.port()));
  t->set_waiter(&waiter);
  const ByteVector request = Bytes("00 01 00 00 00 06 F7 03 00 00 00 01");
  iovec piece{const_cast<std::uint8_t*>(request.data()), request.size()};
  ASSERT_EQ(t->Send({&piece, 1}, 11), 0);
  std::thread interrupter([&waiter] {
    std::this_thread::sleep_for(200ms);
    waiter.Interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t buf[11];
  std::int32_t got = -1;
  const std::int32_t status = t->Recv(buf, sizeof(buf), 1, &got);
  const double took = Seconds(start);
  interrupter.join();
  EXPECT_TRUE(waiter.interrupted());
  EXPECT_EQ(status, kReceiveFailed);
  EXPECT_EQ(got, 0);
  EXPECT_GE(took, 0.15);  // it waited for the interruption...
  EXPECT_LT(took, 5.0);   // ...and not for the 20 s timeout
  // Every later wait ends at once: the next receive, and a sleep.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(t->Recv(buf, sizeof(buf), 1, &got), kReceiveFailed);
  EXPECT_FALSE(waiter.SleepUntil(g_get_monotonic_time() + std::int64_t{20} * G_USEC_PER_SEC));
  EXPECT_LT(Seconds(again), 5.0);
  done.set_value();
}

TEST(InterruptibleWaiter, WithoutAnInterruptTheDeadlinesHold) {
  InterruptibleWaiter waiter;
  ASSERT_TRUE(waiter.ok());
  // A sleep lasts until its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiter.SleepUntil(g_get_monotonic_time() + 100000));
  EXPECT_GE(Seconds(start), 0.09);
  // A wait for input that never comes ends at its deadline with 0, and one
  // for input that is there ends at once with 1.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(waiter.WaitReady(pipe_fds[0], POLLIN, g_get_monotonic_time() + 50000), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(waiter.WaitReady(pipe_fds[0], POLLIN,
                             g_get_monotonic_time() + std::int64_t{20} * G_USEC_PER_SEC),
            1);
  // Interrupted, the same ready pipe is no longer waited on.
  waiter.Interrupt();
  EXPECT_EQ(waiter.WaitReady(pipe_fds[0], POLLIN, g_get_monotonic_time() + 50000), -1);
  EXPECT_EQ(errno, ECANCELED);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace dravik::host
