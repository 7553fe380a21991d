// Two rules of every transport that the other tests do not pin down to the
// event: the exchange deadline bounds the wait of a receive itself (not one
// receive timeout later), and a request whose write finds the idle
// connection closed by the peer goes out again on a new one.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/host_status.h"
#include "hostlib/transport.h"
#include "tests/hostlib/loopback_peer.h"

namespace dravik::host {
namespace {

using dravik::testing::LoopbackServer;
using dravik::testing::PeerConnection;

std::int32_t SendBytes(Transport& t, std::vector<std::uint8_t> bytes) {
  const iovec piece{bytes.data(), bytes.size()};
  return t.Send(std::span<const iovec>(&piece, 1), -1);
}

// Waits as the transport asks (a real ppoll) and keeps every deadline it
// was given: what a receive waits for is then a fact, not a duration.
class RecordingWaiter final : public Waiter {
 public:
  int WaitReady(int fd, short events, std::int64_t deadline_us) override {
    {
      const std::lock_guard lock(mutex_);
      deadlines_.push_back(deadline_us);
      events_.push_back(events);
    }
    pollfd one{fd, events, 0};
    const std::int64_t left = std::max<std::int64_t>(0, deadline_us - g_get_monotonic_time());
    const timespec wait{static_cast<time_t>(left / 1000000),
                        static_cast<long>(left % 1000000) * 1000};
    return ppoll(&one, 1, &wait, nullptr);
  }
  std::vector<std::int64_t> deadlines() {
    const std::lock_guard lock(mutex_);
    return deadlines_;
  }
  std::vector<short> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> deadlines_;
  std::vector<short> events_;
};

// A receive timeout ten times the exchange deadline: a receive begun before
// the deadline waits until the deadline, not until its own timeout.
TEST(TransportRules, TheExchangeDeadlineIsTheDeadlineOfTheReceivesWait) {
  constexpr int kTimeoutMs = 5000;
  constexpr int kDeadlineMs = 400;
  LoopbackServer server;
  server.Serve([](PeerConnection& c) {
    c.Read(2);
    c.Write({0x01});  // the answer begins, and the rest never comes
    c.WaitForClose(10000);
  });
  TransportConfig c;
  c.kind = TransportConfig::Kind::kTcp;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.timeout_ms = kTimeoutMs;
  c.connect_timeout_ms = 3000;
  c.deadline_ms = kDeadlineMs;
  auto t = MakeTcpTransport(c);
  RecordingWaiter waiter;
  t->set_waiter(&waiter);
  const std::int64_t before_send = g_get_monotonic_time();
  ASSERT_EQ(SendBytes(*t, {0xAA, 0xBB}), 0) << t->last_error();
  const std::int64_t after_send = g_get_monotonic_time();
  const std::size_t waits_of_send = waiter.deadlines().size();
  std::uint8_t out[8];
  std::int32_t got = 0;
  ASSERT_EQ(t->Recv(out, 1, 1, &got), 0) << t->last_error();
  ASSERT_EQ(got, 1);
  // The second receive waits for a byte that never comes.
  EXPECT_EQ(t->Recv(out, 4, 1, &got), kReceiveTimeout);
  EXPECT_EQ(got, 0);
  EXPECT_NE(t->last_error().find("exchange deadline of 400 ms"), std::string::npos)
      << t->last_error();
  const std::vector<std::int64_t> deadlines = waiter.deadlines();
  ASSERT_GT(deadlines.size(), waits_of_send);
  for (std::size_t i = waits_of_send; i < deadlines.size(); ++i) {
    SCOPED_TRACE(i);
    // The exchange's deadline runs from when the request left: between the
    // start and the end of Send, plus kDeadlineMs.
    EXPECT_LE(deadlines[i], after_send + std::int64_t{kDeadlineMs} * 1000);
    EXPECT_GE(deadlines[i], before_send + std::int64_t{kDeadlineMs} * 1000);
  }
  t->Close();
  server.Join();
}

// With a waiter (an event loop) a host name is looked up off the calling
// thread, which waits for the answer through the waiter like for any
// descriptor; an address needs no lookup at all.
TEST(TransportRules, WithAWaiterANameIsLookedUpWhileTheCallerWaitsThroughIt) {
  struct Case {
    const char* host;
    bool looked_up;
  };
  for (const Case& k : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(k.host);
    LoopbackServer server;
    server.Serve([](PeerConnection& c) { c.WaitForClose(10000); });
    TransportConfig c;
    c.kind = TransportConfig::Kind::kTcp;
    c.host = k.host;
    c.port = server.port();
    c.timeout_ms = 1000;
    c.connect_timeout_ms = 3000;
    auto t = MakeTcpTransport(c);
    RecordingWaiter waiter;
    t->set_waiter(&waiter);
    ASSERT_EQ(SendBytes(*t, {0xAA}), 0) << t->last_error();
    EXPECT_EQ(t->opens(), 1);
    const std::vector<short> events = waiter.events();
    // The lookup's wait is for input, before any wait of the connect.
    EXPECT_EQ(!events.empty() && events.front() == POLLIN, k.looked_up);
    t->Close();
    server.Join();
  }
}

// A line of AF_UNIX stream sockets: each Open makes a new pair and hands
// the far end to the test. A far end shut down for reading makes every
// write of the near end fail with EPIPE while reads still find the line
// merely quiet: a connection the peer has closed, as only the write can
// tell.
class SocketPairLine final : public Transport {
 public:
  explicit SocketPairLine(TransportConfig config) : Transport(std::move(config)) {}
  ~SocketPairLine() override {
    Close();
    for (const int fd : peers_) {
      ::close(fd);
    }
  }
  SocketPairLine(const SocketPairLine&) = delete;
  SocketPairLine& operator=(const SocketPairLine&) = delete;

  [[nodiscard]] const std::vector<int>& peers() const { return peers_; }

 protected:
  int Open(std::string* error, bool* /*setup*/) override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      *error = std::string("socketpair: ") + g_strerror(errno);
      return -1;
    }
    peers_.push_back(pair[1]);
    return pair[0];
  }
  [[nodiscard]] bool renewable() const override { return true; }
  ssize_t Write(int fd, const iovec* pieces, int count) override {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

 private:
  std::vector<int> peers_;
};

std::vector<std::uint8_t> ReadAll(int fd) {
  std::vector<std::uint8_t> bytes(64);
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

TEST(TransportRules, AWriteOnAConnectionThePeerClosedWhileIdleGoesOutAgainOnANewOne) {
  TransportConfig c;
  c.timeout_ms = 1000;
  SocketPairLine line(c);
  ASSERT_EQ(SendBytes(line, {0x01, 0x02}), 0) << line.last_error();
  ASSERT_EQ(line.peers().size(), 1U);
  EXPECT_EQ(ReadAll(line.peers()[0]), (std::vector<std::uint8_t>{0x01, 0x02}));
  const std::uint8_t answer = 0x81;
  ASSERT_EQ(::write(line.peers()[0], &answer, 1), 1);
  std::uint8_t out[4];
  std::int32_t got = 0;
  ASSERT_EQ(line.Recv(out, 1, 1, &got), 0) << line.last_error();
  // Idle, the peer goes away for whatever the host writes next.
  ASSERT_EQ(shutdown(line.peers()[0], SHUT_RD), 0);
  ASSERT_EQ(SendBytes(line, {0x03, 0x04}), 0) << line.last_error();
  // The request went out whole, once, on a second connection.
  ASSERT_EQ(line.peers().size(), 2U);
  EXPECT_EQ(line.opens(), 2);
  EXPECT_EQ(ReadAll(line.peers()[1]), (std::vector<std::uint8_t>{0x03, 0x04}));
  // And its answer comes back on it.
  const std::uint8_t second = 0x82;
  ASSERT_EQ(::write(line.peers()[1], &second, 1), 1);
  ASSERT_EQ(line.Recv(out, 1, 1, &got), 0) << line.last_error();
  EXPECT_EQ(out[0], 0x82);
}

}  // namespace
}  // namespace dravik::host
