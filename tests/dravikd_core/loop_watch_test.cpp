// The fiber loop's wake-ups (a table of cases) and its watched descriptors:
// a wait on one costs no registration, and the loop tells whether input has
// come since a read found the line empty, so that the clean-line read before
// a request can be skipped only when nothing can be there.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "dravikd/fiber_loop.h"
#include "hostlib/transport.h"
#include "tests/dravikd_core/daemon_test_support.h"
#include "tests/support/loopback_listener.h"

namespace dravik::daemon {
namespace {

using test_support::Flag;

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kTick = 2000;
constexpr std::int64_t kGap = 700;

struct WakeCase {
  std::string what;
  std::int64_t last_wake;
  std::int64_t now;
  std::int64_t next_timer;
  LoopWake expected;
};

TEST(LoopWake, ATimerWakesAtItsDeadlineButNoSoonerThanTheGapSocketsAloneWaitForTheTick) {
  const std::vector<WakeCase> cases = {
      {"no timer: sockets from a tick after the last wake-up, no bound",
       1000,
       1100,
       kNone,
       {3000, kNone}},
      {"no timer, the tick already over: sockets at once", 1000, 5000, kNone, {5000, kNone}},
      {"a timer past the gap and before the tick: woken at it, to the microsecond",
       1000,
       1100,
       2345,
       {2345, 2345}},
      {"a timer inside the gap: at the end of the gap", 1000, 1100, 1200, {1700, 1700}},
      {"a timer already due, the gap over: at once", 1000, 4000, 3000, {4000, 4000}},
      {"a timer after the tick: sockets from the tick, then until the timer",
       1000,
       1100,
       9000,
       {3000, 9000}},
      {"a timer exactly at the tick: one wake-up for both", 1000, 1100, 3000, {3000, 3000}},
  };
  for (const WakeCase& c : cases) {
    EXPECT_EQ(PlanWake(c.last_wake, c.now, c.next_timer, kTick, kGap), c.expected) << c.what;
  }
}

constexpr std::size_t kStack = std::size_t{64} * 1024;

// Runs `body` as a fiber on a loop of its own and waits for it to end.
void RunOnLoop(const std::function<void(FiberLoop&)>& body) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Fiber fiber(&loop, [&] { body(loop); });
  ASSERT_TRUE(loop.Spawn(&fiber, kStack, &error)) << error;
  fiber.Join();
}

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0); }
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  std::array<int, 2> fds{-1, -1};
};

// Reads until the line is empty, as the transport does, and says so.
void ReadAll(FiberLoop& loop, int fd) {
  std::array<char, 64> buffer{};
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  if (errno == EAGAIN) {
    loop.ReadEmpty(fd);
  }
}

// Sleeps the fiber long enough for the loop to take what is pending.
void LetTheLoopRun(FiberLoop& loop) { loop.SleepUntil(g_get_monotonic_time() + 20000); }

TEST(LoopWatch, InputAfterTheLineWasFoundEmptyIsToldAndOnlyThen) {
  SocketPair pair;
  RunOnLoop([&](FiberLoop& loop) {
    const int mine = pair.fds[0];
    ASSERT_TRUE(loop.Watch(mine));
    EXPECT_TRUE(loop.InputSince(mine)) << "nothing is known of a line just watched";
    ReadAll(loop, mine);
    LetTheLoopRun(loop);
    EXPECT_FALSE(loop.InputSince(mine)) << "the line was read empty and nothing came";
    // A late answer arrives while the line sleeps between two polls.
    ASSERT_EQ(write(pair.fds[1], "late", 4), 4);
    LetTheLoopRun(loop);
    EXPECT_TRUE(loop.InputSince(mine)) << "the late bytes must be drained before a request";
    // And the next poll: read empty, then an answer that comes while waiting.
    ReadAll(loop, mine);
    EXPECT_FALSE(loop.InputSince(mine));
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 5000000), 1);
    // A wait whose input came before it began (the event taken while no one
    // waited) returns at once rather than sleeping to its deadline.
    ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
    LetTheLoopRun(loop);
    const std::int64_t before = g_get_monotonic_time();
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, before + 5000000), 1);
    EXPECT_LT(g_get_monotonic_time() - before, 1000000);
    ReadAll(loop, mine);
    // Nothing comes: the wait ends at its deadline.
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 30000), 0);
    // The peer goes away: a hang-up is input (the drain finds the end).
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_EQ(loop.WaitReady(mine, POLLIN, g_get_monotonic_time() + 5000000), 1);
    EXPECT_TRUE(loop.InputSince(mine));
    loop.Unwatch(mine);
  });
}

TEST(LoopWatch, ADescriptorClosedAndReusedStartsAsUnknown) {
  RunOnLoop([&](FiberLoop& loop) {
    SocketPair first;
    const int fd = first.fds[0];
    ASSERT_TRUE(loop.Watch(fd));
    ReadAll(loop, fd);
    EXPECT_FALSE(loop.InputSince(fd));
    loop.Unwatch(fd);
    close(first.fds[0]);
    first.fds[0] = -1;
    SocketPair second;  // takes the lowest free descriptor: most likely `fd` again
    ASSERT_TRUE(loop.Watch(second.fds[0]));
    EXPECT_TRUE(loop.InputSince(second.fds[0]));
    loop.Unwatch(second.fds[0]);
  });
}

TEST(LoopWatch, OffTheLoopsThreadNothingIsWatchedAndInputIsAlwaysPossible) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  SocketPair pair;
  EXPECT_FALSE(loop.Watch(pair.fds[0]));
  loop.ReadEmpty(pair.fds[0]);
  EXPECT_TRUE(loop.InputSince(pair.fds[0]));
}

// A line ended from another thread (a reload, a cluster's handover) closes
// its connection there, and the loop hears only the Unwatch. The loop's next
// socket takes the same number: its connect waits for that socket (it
// failed at once, "No such file or directory", when the old descriptor's
// state was taken for it), and a wait for its input waits for input.
TEST(LoopWatch, ADescriptorUnwatchedOffTheLoopAndReusedIsWaitedForAsANewOne) {
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const sockaddr_in address = listener.address();
  SocketPair old;
  const int fd = old.fds[0];
  // 1: watched on the loop; 2: unwatched and closed on this thread. The
  // fiber holds the loop from one to the other, so that the new socket
  // comes in the same batch as the old one's end, as it can in a reload.
  std::atomic<int> stage{0};
  auto wait_for = [&](int wanted) {
    const std::int64_t until = g_get_monotonic_time() + 5000000;
    while (stage.load() != wanted && g_get_monotonic_time() < until) {
    }
    return stage.load() == wanted;
  };
  int reused = -1;
  int connected = -1;
  int socket_error = -1;
  int input = -1;
  Fiber fiber(&loop, [&] {
    EXPECT_TRUE(loop.Watch(fd));
    stage.store(1);
    if (!wait_for(2)) {
      return;
    }
    reused = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (reused != fd) {
      return;  // another descriptor: nothing of the old one to mistake
    }
    connected =
        connect(reused, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 1
        : errno == EINPROGRESS ? loop.WaitReady(reused, POLLOUT, g_get_monotonic_time() + 5000000)
                               : -1;
    socklen_t size = sizeof(socket_error);
    getsockopt(reused, SOL_SOCKET, SO_ERROR, &socket_error, &size);
    // Accepted, but the peer sends nothing: the wait ends at its deadline.
    input = loop.WaitReady(reused, POLLIN, g_get_monotonic_time() + 30000);
  });
  ASSERT_TRUE(loop.Spawn(&fiber, kStack, &error)) << error;
  const bool watched = wait_for(1);
  loop.Unwatch(fd);  // on this thread, not the loop's: then closed here
  close(old.fds[0]);
  old.fds[0] = -1;
  stage.store(2);
  fiber.Join();
  if (reused >= 0) {
    close(reused);
  }
  ASSERT_TRUE(watched);
  if (reused != fd) {
    GTEST_SKIP() << "the next socket took descriptor " << reused << ", not " << fd;
  }
  EXPECT_EQ(connected, 1) << "the connect's wait failed";
  EXPECT_EQ(socket_error, 0) << std::strerror(socket_error);
  EXPECT_EQ(input, 0) << "no byte came, yet the wait for input ended at once";
}

// The peer's side of one TCP connection, with bounded waits.
std::string ReadExactly(int fd, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      break;
    }
    std::array<char, 64> buffer{};
    const ssize_t r = read(fd, buffer.data(), std::min(buffer.size(), n - got.size()));
    if (r <= 0) {
      break;
    }
    got.append(buffer.data(), static_cast<std::size_t>(r));
  }
  return got;
}

host::TransportConfig Tcp(std::uint16_t port) {
  host::TransportConfig c;
  c.kind = host::TransportConfig::Kind::kTcp;
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = 2000;
  c.connect_timeout_ms = 2000;
  return c;
}

std::string Exchange(host::Transport& t, const std::string& request) {
  iovec piece{const_cast<char*>(request.data()), request.size()};
  if (t.Send({&piece, 1}, 4) != 0) {
    return "send failed: " + t.last_error();
  }
  std::array<std::uint8_t, 4> answer{};
  std::int32_t got = 0;
  const std::int32_t status = t.Recv(answer.data(), 4, 1, &got);
  t.Flush();
  if (status != 0) {
    return "receive failed: " + t.last_error();
  }
  return {reinterpret_cast<const char*>(answer.data()), static_cast<std::size_t>(got)};
}

// Bytes that come after a complete answer, while the line sleeps between
// two requests (a late duplicate answer), are dropped before the next
// request on a watched line as on any other; a line that stayed quiet drops
// nothing.
TEST(LoopWatch, LateBytesBetweenTwoRequestsAreDroppedAndTheNextAnswerIsItsOwn) {
  testing::LoopbackListener listener(1);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener.port();

  Flag quiet_done;
  Flag late_sent;
  std::vector<std::string> answers;
  std::vector<std::uint64_t> dropped;
  FiberLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  Fiber fiber(&loop, [&] {
    auto t = host::MakeTransport(Tcp(port));
    t->set_waiter(&loop);
    answers.push_back(Exchange(*t, "req1"));
    LetTheLoopRun(loop);
    answers.push_back(Exchange(*t, "req2"));  // nothing came in between
    dropped.push_back(t->dropped());
    quiet_done.Set();
    late_sent.WaitFor(std::chrono::seconds(5));
    LetTheLoopRun(loop);  // the loop sees the late bytes come
    answers.push_back(Exchange(*t, "req3"));
    dropped.push_back(t->dropped());
    answers.push_back(Exchange(*t, "req4"));  // and the exchange after it
    dropped.push_back(t->dropped());
  });
  ASSERT_TRUE(loop.Spawn(&fiber, kStack, &error)) << error;
  pollfd p{listener.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const int peer = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Without it the late bytes wait for the client's delayed ACK of the
  // answer before them (Nagle), and reach it only after its next request.
  const int on = 1;
  ASSERT_EQ(setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), 0);
  std::vector<std::string> requests;
  requests.push_back(ReadExactly(peer, 4));
  ASSERT_EQ(write(peer, "ans1", 4), 4);
  requests.push_back(ReadExactly(peer, 4));
  ASSERT_EQ(write(peer, "ans2", 4), 4);
  EXPECT_TRUE(quiet_done.WaitFor(std::chrono::seconds(5)));
  ASSERT_EQ(write(peer, "LATE", 4), 4);
  late_sent.Set();
  requests.push_back(ReadExactly(peer, 4));
  ASSERT_EQ(write(peer, "ans3", 4), 4);
  requests.push_back(ReadExactly(peer, 4));
  ASSERT_EQ(write(peer, "ans4", 4), 4);
  fiber.Join();
  close(peer);
  listener.Close();
  EXPECT_EQ(requests, (std::vector<std::string>{"req1", "req2", "req3", "req4"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"ans1", "ans2", "ans3", "ans4"}));
  EXPECT_EQ(dropped, (std::vector<std::uint64_t>{0, 4, 4}));
}

}  // namespace
}  // namespace dravik::daemon
