// The TCP transport against a scripted loopback peer: receive modes,
// timeouts, buffering, flush, reconnects and the host's error codes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

constexpr int kTimeoutMs = 300;

TransportConfig Tcp(std::uint16_t port) {
  TransportConfig c;
  c.kind = TransportConfig::Kind::kTcp;
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = kTimeoutMs;
  c.connect_timeout_ms = 1000;
  return c;
}

std::int32_t SendBytes(Transport& t, const ByteVector& bytes, std::int32_t answer_size = -1) {
  iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return t.Send({&piece, 1}, answer_size);
}

struct Received {
  std::int32_t status;
  ByteVector bytes;
  double seconds;
};

Received Receive(Transport& t, std::int32_t max, std::int32_t mode) {
  ByteVector buf(static_cast<std::size_t>(max));
  std::int32_t got = -1;
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t status = t.Recv(buf.data(), max, mode, &got);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  buf.resize(static_cast<std::size_t>(std::max(got, 0)));
  return {status, buf, took.count()};
}

class CountingSink : public ByteSink {
 public:
  void OnBytesRead(std::span<const std::uint8_t> bytes) override {
    ++reads;
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  int reads = 0;
  ByteVector all;
};

TEST(TcpTransport, SendsAllPiecesInOrderAsOneRequest) {
  LoopbackServer server;
  ByteVector seen;
  server.Serve([&](PeerConnection& c) { seen = c.Read(9); });
  auto t = MakeTransport(Tcp(server.port()));
  ByteVector a = Bytes("01 02 03"), b = Bytes("04"), c = Bytes("05 06 07 08 09");
  const iovec pieces[] = {
      {a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
  ASSERT_EQ(t->Send(pieces, 13), 0) << t->last_error();
  server.Join();
  EXPECT_EQ(seen, Bytes("01 02 03 04 05 06 07 08 09"));
  EXPECT_EQ(t->opens(), 1);
}

TEST(TcpTransport, ModeOneWaitsForExactlyTheBytesAsked) {
  LoopbackServer server;
  server.Serve([](PeerConnection& c) {
    c.Read(1);
    c.Write(Bytes("00 01 00"));
    std::this_thread::sleep_for(50ms);
    c.Write(Bytes("00 00 07 F7 03 04"));
    c.WaitForClose();
  });
  auto t = MakeTransport(Tcp(server.port()));
  CountingSink sink;
  t->set_sink(&sink);
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0);
  const Received header = Receive(*t, 7, 1);
  EXPECT_EQ(header.status, 0);
  EXPECT_EQ(header.bytes, Bytes("00 01 00 00 00 07 F7"));
  EXPECT_EQ(sink.all, Bytes("00 01 00 00 00 07 F7 03 04"));
  const int reads = sink.reads;
  // The rest of what arrived is served from the buffer: no read of the
  // socket (which would wait out the timeout, as nothing more comes).
  const Received rest = Receive(*t, 2, 1);
  EXPECT_EQ(rest.status, 0);
  EXPECT_EQ(rest.bytes, Bytes("03 04"));
  EXPECT_EQ(sink.reads, reads);
  t->Close();
}

TEST(TcpTransport, ModeZeroReturnsWhatHasArrivedAfterTheFirstByte) {
  // The last byte goes out only once the first receive has returned, so that
  // receive cannot see it however the machine is loaded; and with a long
  // timeout, "returned without waiting for it" has seconds of room.
  std::promise<void> first_done;
  std::future<void> first_seen = first_done.get_future();
  LoopbackServer server;
  server.Serve([&first_seen](PeerConnection& c) {
    c.Read(1);
    std::this_thread::sleep_for(30ms);
    c.Write(Bytes("11 22 33"));
    first_seen.wait_for(10s);
    c.Write(Bytes("44"));
    c.WaitForClose();
  });
  TransportConfig config = Tcp(server.port());
  config.timeout_ms = 6000;
  auto t = MakeTransport(config);
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0);
  const Received first = Receive(*t, 10, 0);
  first_done.set_value();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.bytes, Bytes("11 22 33"));
  EXPECT_LT(first.seconds, 3.0) << "waited for more after the first bytes";
  const Received second = Receive(*t, 10, 0);
  EXPECT_EQ(second.bytes, Bytes("44"));
  t->Close();
}

// A request whose answer never begins is a timeout; once it has begun, a
// receive that brings nothing more is a short answer (0, count 0), left to
// the module to judge.
TEST(TcpTransport, SilenceIsATimeoutAndAShortAnswerIsReturnedAsItStands) {
  LoopbackServer server;
  server.Serve([](PeerConnection& c) {
    c.Read(1);
    c.Write(Bytes("01 02 03"));
    c.Read(1);  // the second request is not answered
    c.WaitForClose();
  });
  auto t = MakeTransport(Tcp(server.port()));
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0);
  const Received partial = Receive(*t, 7, 1);
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.bytes, Bytes("01 02 03"));
  EXPECT_GE(partial.seconds, kTimeoutMs / 1000.0 * 0.9);
  for (int mode : {0, 1}) {
    const Received rest = Receive(*t, 4, mode);
    EXPECT_EQ(rest.status, 0) << mode;
    EXPECT_TRUE(rest.bytes.empty());
    EXPECT_GE(rest.seconds, kTimeoutMs / 1000.0 * 0.9);
    EXPECT_LT(rest.seconds, 2.0);
  }
  ASSERT_EQ(SendBytes(*t, Bytes("BB")), 0);
  for (int mode : {0, 1}) {
    const Received none = Receive(*t, 7, mode);
    EXPECT_EQ(none.status, kReceiveTimeout) << mode;
    EXPECT_TRUE(none.bytes.empty());
    EXPECT_GE(none.seconds, kTimeoutMs / 1000.0 * 0.9);
    EXPECT_LT(none.seconds, 2.0);
  }
  EXPECT_NE(t->last_error().find("no answer within 300 ms"), std::string::npos);
  t->Close();
}

TEST(TcpTransport, AnAnswerThatHasArrivedWholeCostsOneRead) {
  LoopbackServer server;
  server.Serve([](PeerConnection& c) {
    c.Read(1);
    c.Write(Bytes("00 01 00 00 00 07 F7 03 04 12 34 56 78"));
    c.WaitForClose();
  });
  auto t = MakeTransport(Tcp(server.port()));
  CountingSink sink;
  t->set_sink(&sink);
  ASSERT_EQ(SendBytes(*t, Bytes("AA"), 13), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Receive(*t, 7, 1).bytes, Bytes("00 01 00 00 00 07 F7"));
  EXPECT_EQ(Receive(*t, 1, 1).bytes, Bytes("03"));
  EXPECT_EQ(Receive(*t, 5, 1).bytes, Bytes("04 12 34 56 78"));
  EXPECT_EQ(sink.reads, 1);
  t->Close();
}

TEST(TcpTransport, FlushDiscardsBufferedAndPendingInput) {
  LoopbackServer server;
  server.Serve([](PeerConnection& c) {
    c.Read(1);
    c.Write(Bytes("01 02 03 04"));
    c.Read(1);
    c.Write(Bytes("05 06"));
    c.Read(1);
    c.Write(Bytes("0A 0B"));
    c.WaitForClose();
  });
  auto t = MakeTransport(Tcp(server.port()));
  CountingSink sink;
  t->set_sink(&sink);
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0);
  EXPECT_EQ(Receive(*t, 1, 1).bytes, Bytes("01"));  // 02 03 04 stay buffered
  ASSERT_EQ(SendBytes(*t, Bytes("BB")), 0);
  std::this_thread::sleep_for(50ms);  // 05 06 now wait on the socket
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(sink.all, Bytes("01 02 03 04 05 06"));
  ASSERT_EQ(SendBytes(*t, Bytes("CC")), 0);
  EXPECT_EQ(Receive(*t, 8, 0).bytes, Bytes("0A 0B"));
  EXPECT_TRUE(t->is_open());
  t->Close();
}

// A flush reads the line unless it knows nothing can be there: the answer
// came in exactly as announced, all of it was taken, and the line reported
// its queue empty right after it.
TEST(TcpTransport, FlushReadsTheLineOnlyWhenInputMayBePending) {
  const ByteVector answer = Bytes("00 01 00 00 00 07 F7 03 04 12 34 56 78");
  std::atomic<bool> answer_read{false};
  std::atomic<bool> stray_sent{false};
  LoopbackServer server;
  server.Serve([&](PeerConnection& c) {
    // No Nagle delay: the stray bytes must be on the line once written.
    const int on = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.Read(1);  // 1: exactly as announced
    c.Write(answer);
    c.Read(1);  // 2: two bytes more than announced, in the same write
    ByteVector longer = answer;
    longer.push_back(0xEE);
    longer.push_back(0xEE);
    c.Write(longer);
    c.Read(1);  // 3: exact, then two stray bytes 20 ms after it was read
    c.Write(answer);
    for (int i = 0; i < 300 && !answer_read; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);
    c.Write(Bytes("EE EE"));
    stray_sent = true;
    c.Read(1);  // 4: no answer size announced
    c.Write(answer);
    c.Read(1);  // 5: clean after all of the above
    c.Write(answer);
    c.WaitForClose();
  });
  auto t = MakeTransport(Tcp(server.port()));
  auto exchange = [&](std::int32_t announced) {
    EXPECT_EQ(SendBytes(*t, Bytes("AA"), announced), 0);
    EXPECT_EQ(Receive(*t, 7, 1).bytes, ByteVector(answer.begin(), answer.begin() + 7));
    EXPECT_EQ(Receive(*t, 6, 1).bytes, ByteVector(answer.begin() + 7, answer.end()));
  };
  exchange(13);
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(t->flush_drains(), 0);
  exchange(13);
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(t->flush_drains(), 1);
  exchange(13);
  answer_read = true;
  for (int i = 0; i < 300 && !stray_sent; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stray_sent);
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(t->flush_drains(), 2);
  exchange(-1);
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(t->flush_drains(), 3);
  exchange(13);  // nothing stray is left to spoil it
  EXPECT_EQ(t->Flush(), 0);
  EXPECT_EQ(t->flush_drains(), 3);
  t->Close();
}

TEST(TcpTransport, ConnectFailureIsCode101WithTheReason) {
  const dravik::testing::RefusingPort refusing;
  auto t = MakeTransport(Tcp(refusing.port()));
  EXPECT_EQ(SendBytes(*t, Bytes("AA")), kConnectFailed);
  EXPECT_NE(t->last_error().find("connect to 127.0.0.1:"), std::string::npos) << t->last_error();
  EXPECT_NE(t->last_error().find("Connection refused"), std::string::npos) << t->last_error();
  EXPECT_FALSE(t->is_open());
  // Receiving on a line that never opened fails at once.
  EXPECT_EQ(Receive(*t, 4, 1).status, kReceiveFailed);
}

TEST(TcpTransport, APeerClosingMidAnswerIsCode103AndTheNextSendReconnects) {
  LoopbackServer server;
  server.Serve(
      [](PeerConnection& c) {
        if (c.Read(1) == Bytes("01")) {
          c.Write(Bytes("00 01"));  // half a header, then the line drops
          return;
        }
        c.Write(Bytes("0A 0B 0C 0D"));
        c.WaitForClose();
      },
      2);
  auto t = MakeTransport(Tcp(server.port()));
  ASSERT_EQ(SendBytes(*t, Bytes("01")), 0);
  const Received broken = Receive(*t, 7, 1);
  EXPECT_EQ(broken.status, kReceiveFailed);
  EXPECT_EQ(broken.bytes, Bytes("00 01"));
  EXPECT_NE(t->last_error().find("connection closed by the peer"), std::string::npos);
  EXPECT_FALSE(t->is_open());
  ASSERT_EQ(SendBytes(*t, Bytes("02")), 0) << t->last_error();
  EXPECT_EQ(Receive(*t, 4, 1).bytes, Bytes("0A 0B 0C 0D"));
  EXPECT_EQ(t->opens(), 2);
  t->Close();
}

TEST(TcpTransport, AfterThePeerRestartsTheNextRequestGoesOutOnANewConnection) {
  std::uint16_t port = 0;
  auto answer = [](PeerConnection& c) {
    const ByteVector request = c.Read(1);
    c.Write(Bytes("E0") == request ? Bytes("E1") : Bytes("FF"));
  };
  auto t = std::unique_ptr<Transport>();
  {
    LoopbackServer first;
    port = first.port();
    first.Serve(answer);
    t = MakeTransport(Tcp(port));
    ASSERT_EQ(SendBytes(*t, Bytes("E0")), 0);
    EXPECT_EQ(Receive(*t, 1, 1).bytes, Bytes("E1"));
  }  // the server goes away, closing its side
  LoopbackServer second(port);
  second.Serve(answer);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(SendBytes(*t, Bytes("E0")), 0) << t->last_error();
  EXPECT_EQ(Receive(*t, 1, 1).bytes, Bytes("E1"));
  EXPECT_EQ(t->opens(), 2);
  t->Close();
}

// A connection given up after a request went unanswered is reset, not
// closed: it leaves no TIME_WAIT (a local port taken for a minute) behind,
// and the next request goes out on a new connection and is answered there.
TEST(TcpTransport, AConnectionGivenUpAfterSilenceIsResetAndTheNextRequestIsAnswered) {
  LoopbackServer server;
  std::atomic<int> first_end{1};  // what the silent session's read saw: 0 EOF, -errno
  server.Serve(
      [&](PeerConnection& c) {
        if (c.Read(1) == Bytes("01")) {  // silent: never answered
          pollfd p{c.fd(), POLLIN, 0};
          if (poll(&p, 1, 5000) == 1) {
            std::uint8_t byte = 0;
            const ssize_t n = ::read(c.fd(), &byte, 1);
            first_end = n < 0 ? -errno : static_cast<int>(n);
          }
          return;
        }
        c.Write(Bytes("0A 0B"));
        c.WaitForClose();
      },
      2);
  auto t = MakeTransport(Tcp(server.port()));
  ASSERT_EQ(SendBytes(*t, Bytes("01")), 0);
  EXPECT_EQ(Receive(*t, 2, 1).status, kReceiveTimeout);
  ASSERT_EQ(SendBytes(*t, Bytes("02")), 0) << t->last_error();
  EXPECT_EQ(Receive(*t, 2, 1).bytes, Bytes("0A 0B"));
  EXPECT_EQ(t->opens(), 2);
  t->Close();
  server.Join();
  EXPECT_EQ(first_end.load(), -ECONNRESET) << "0 is an orderly close, which leaves a TIME_WAIT";
}

TEST(TcpTransport, HostCodesNeverCollideWithTheModulesAndHaveNames) {
  for (std::int32_t code : {kConnectFailed, kSendFailed, kReceiveFailed, kReceiveTimeout}) {
    EXPECT_TRUE(IsHostStatus(code));
    EXPECT_STRNE(StatusName(code), "unknown status");
  }
  for (std::int32_t module_code : {0, 3, 10, 11, 14, 15, 16, 17}) {
    EXPECT_FALSE(IsHostStatus(module_code));
  }
  EXPECT_EQ(StatusText(17), "device busy (17)");
  EXPECT_EQ(StatusText(17, true), "no answer in time (17)");
  EXPECT_EQ(StatusText(14), "bad CRC (14)");
  EXPECT_EQ(StatusText(104), "receive timeout (104)");
  EXPECT_EQ(StatusText(-5), "unknown status (-5)");
}

}  // namespace
}  // namespace dravik::host
