// Every exchange on its own: what an earlier exchange left on the line
// never reaches the next request's answer, an exchange ends at its deadline
// however its answer trickles in, and a failure to open a serial line is
// one of the setup. Each case is run over TCP and over a serial line (a
// pseudo-terminal), and each ends by judging the exchange after the fault.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "hostlib/channel.h"
#include "hostlib/channel_config.h"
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
using dravik::testing::PtyPair;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 300;

std::int32_t SendBytes(Transport& t, const ByteVector& bytes, std::int32_t answer_size = -1) {
  iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return t.Send({&piece, 1}, answer_size);
}

struct Received {
  std::int32_t status = -1;
  ByteVector bytes;
  double seconds = 0;
};

Received Receive(Transport& t, std::int32_t max, std::int32_t mode) {
  ByteVector buf(static_cast<std::size_t>(max));
  std::int32_t got = -1;
  const auto start = Clock::now();
  Received r;
  r.status = t.Recv(buf.data(), max, mode, &got);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  buf.resize(static_cast<std::size_t>(std::max(got, 0)));
  r.bytes = buf;
  return r;
}

// Waits, boundedly, for a flag that the peer's script raises.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return flag;
}

// The device end of a line: a script runs on a thread of its own, once per
// connection (TCP) or once on the pseudo-terminal's master.
class Line {
 public:
  virtual ~Line() = default;
  virtual std::unique_ptr<Transport> MakeTransport(int deadline_ms) = 0;
  // Runs `script` on the device end; `connections` counts TCP connections
  // (the serial line has one).
  virtual void Serve(std::function<void(PeerConnection&, int)> script, int connections) = 0;
  virtual void Join() = 0;
  [[nodiscard]] virtual bool renews() const = 0;
  [[nodiscard]] virtual const char* name() const = 0;
};

class TcpLine final : public Line {
 public:
  std::unique_ptr<Transport> MakeTransport(int deadline_ms) override {
    TransportConfig c;
    c.kind = TransportConfig::Kind::kTcp;
    c.host = "127.0.0.1";
    c.port = server_.port();
    c.timeout_ms = kTimeoutMs;
    c.connect_timeout_ms = 1000;
    c.deadline_ms = deadline_ms;
    return MakeTcpTransport(c);
  }
  void Serve(std::function<void(PeerConnection&, int)> script, int connections) override {
    server_.Serve(
        [this, script](PeerConnection& c) {
          const int index = index_++;
          script(c, index);
        },
        connections);
  }
  void Join() override { server_.Join(); }
  [[nodiscard]] bool renews() const override { return true; }
  [[nodiscard]] const char* name() const override { return "tcp"; }

 private:
  LoopbackServer server_;
  std::atomic<int> index_{0};
};

class SerialLine final : public Line {
 public:
  ~SerialLine() override { Join(); }
  std::unique_ptr<Transport> MakeTransport(int deadline_ms) override {
    TransportConfig c;
    c.kind = TransportConfig::Kind::kSerial;
    c.path = pty_.slave_path();
    c.baud = 115200;
    c.timeout_ms = kTimeoutMs;
    c.deadline_ms = deadline_ms;
    return MakeSerialTransport(c);
  }
  void Serve(std::function<void(PeerConnection&, int)> script, int /*connections*/) override {
    thread_ = std::thread([this, script] { script(pty_.master(), 0); });
  }
  void Join() override {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] bool renews() const override { return false; }
  [[nodiscard]] const char* name() const override { return "serial"; }

 private:
  PtyPair pty_;
  std::thread thread_;
};

std::unique_ptr<Line> MakeLine(bool serial) {
  if (serial) {
    return std::make_unique<SerialLine>();
  }
  return std::make_unique<TcpLine>();
}

// The host's debug lines, for the count of dropped bytes.
class HostLog {
 public:
  HostLog() { id_ = g_log_set_handler("dravik-host", G_LOG_LEVEL_MASK, &HostLog::Handle, this); }
  ~HostLog() { g_log_remove_handler("dravik-host", id_); }
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  static void Handle(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message,
                     gpointer self) {
    auto* log = static_cast<HostLog*>(self);
    std::lock_guard lock(log->mutex_);
    log->text_ +=
        std::string((level & G_LOG_LEVEL_DEBUG) != 0 ? "debug: " : "other: ") + message + "\n";
  }
  guint id_ = 0;
  std::mutex mutex_;
  std::string text_;
};

class CleanLine : public ::testing::TestWithParam<bool> {};

// The module takes only part of an answer it refuses (a wrong transaction
// identifier: the header) and does not always flush; the rest must not be
// read as the next request's answer.
TEST_P(CleanLine, BytesLeftInTheBufferAreDroppedBeforeTheNextRequest) {
  auto line = MakeLine(GetParam());
  const bool renews = line->renews();
  line->Serve(
      [&](PeerConnection& c, int) {
        c.Read(1);
        c.Write(Bytes("01 02 03 04 05"));
        c.Read(1);
        c.Write(Bytes("A1 A2"));
        if (renews) {
          c.WaitForClose(2000);
        }
      },
      1);
  auto t = line->MakeTransport(0);
  HostLog log;
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0) << t->last_error();
  std::this_thread::sleep_for(50ms);  // the whole answer is in the first read
  EXPECT_EQ(Receive(*t, 2, 1).bytes, Bytes("01 02"));
  ASSERT_EQ(SendBytes(*t, Bytes("BB")), 0) << t->last_error();
  const Received next = Receive(*t, 8, 0);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.bytes, Bytes("A1 A2"));
  EXPECT_EQ(t->dropped(), 3U);
  EXPECT_NE(log.text().find("debug: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("dropped 3 byte(s) left from an earlier exchange"), std::string::npos)
      << log.text();
  t->Close();
  line->Join();
}

// A duplicate answer, or the late end of one, arrives after the module has
// taken its answer and flushed: the next request drains it from the line.
TEST_P(CleanLine, BytesArrivingAfterAnExchangeAreDrainedBeforeTheNextRequest) {
  auto line = MakeLine(GetParam());
  std::atomic<bool> stray_sent{false};
  const bool renews = line->renews();
  line->Serve(
      [&](PeerConnection& c, int) {
        c.Read(1);
        c.Write(Bytes("01 02"));
        std::this_thread::sleep_for(60ms);
        c.Write(Bytes("01 02"));  // the same answer again
        stray_sent = true;
        c.Read(1);
        c.Write(Bytes("A1 A2"));
        if (renews) {
          c.WaitForClose(2000);
        }
      },
      1);
  auto t = line->MakeTransport(0);
  ASSERT_EQ(SendBytes(*t, Bytes("AA"), 2), 0) << t->last_error();
  EXPECT_EQ(Receive(*t, 2, 1).bytes, Bytes("01 02"));
  EXPECT_EQ(t->Flush(), 0);
  ASSERT_TRUE(WaitFor(stray_sent));
  std::this_thread::sleep_for(30ms);  // on the host's side of the line
  ASSERT_EQ(SendBytes(*t, Bytes("BB"), 2), 0) << t->last_error();
  const Received next = Receive(*t, 8, 0);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.bytes, Bytes("A1 A2"));
  EXPECT_EQ(t->dropped(), 2U);
  t->Close();
  line->Join();
}

// A peer that announces a long answer and sends it a byte at a time keeps
// every receive within its timeout; the deadline ends the exchange anyway,
// with the timeout code, and the next exchange is served in full.
TEST_P(CleanLine, TheDeadlineEndsAnAnswerThatTricklesAndTheNextExchangeIsClean) {
  constexpr int kDeadlineMs = 700;
  auto line = MakeLine(GetParam());
  std::atomic<bool> stop_drip{false};
  std::atomic<bool> drip_stopped{false};
  const bool renews = line->renews();
  line->Serve(
      [&](PeerConnection& c, int index) {
        c.Read(1);
        if (index == 0) {
          // At most 10 s of drip, a byte every 50 ms: far inside the timeout.
          for (int i = 0; i < 200 && !stop_drip; ++i) {
            c.Write(Bytes("00"));
            std::this_thread::sleep_for(50ms);
          }
          drip_stopped = true;
          if (renews) {
            c.WaitForClose(3000);
            return;
          }
          c.Read(1);  // the serial line carries the next request too
        }
        c.Write(Bytes("A1 A2"));
        if (renews) {
          c.WaitForClose(2000);
        }
      },
      2);
  auto t = line->MakeTransport(kDeadlineMs);
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0) << t->last_error();
  double took = 0;
  Received r;
  for (int i = 0; i < 100; ++i) {  // a module asking for the rest, again and again
    r = Receive(*t, 100, 1);
    took += r.seconds;
    if (r.status != 0) {
      break;
    }
  }
  EXPECT_EQ(r.status, kReceiveTimeout);
  EXPECT_GE(took, kDeadlineMs / 1000.0 * 0.9);
  EXPECT_LT(took, kDeadlineMs / 1000.0 + 2.0);
  EXPECT_NE(t->last_error().find("exchange deadline of 700 ms"), std::string::npos)
      << t->last_error();
  // Past the deadline every receive of the exchange answers at once.
  const Received again = Receive(*t, 1, 0);
  EXPECT_EQ(again.status, kReceiveTimeout);
  EXPECT_LT(again.seconds, 0.1);
  stop_drip = true;
  ASSERT_TRUE(WaitFor(drip_stopped));
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(SendBytes(*t, Bytes("BB")), 0) << t->last_error();
  const Received next = Receive(*t, 2, 1);
  EXPECT_EQ(next.status, 0) << t->last_error();
  EXPECT_EQ(next.bytes, Bytes("A1 A2"));
  EXPECT_EQ(t->opens(), renews ? 2 : 1);
  t->Close();
  line->Join();
}

// Over TCP a request that brought no answer at all is followed by a new
// connection, so that its answer, should it still come, reaches nobody.
TEST_P(CleanLine, AnAnswerAfterTheTimeoutNeverReachesTheNextRequest) {
  auto line = MakeLine(GetParam());
  std::atomic<bool> late_sent{false};
  const bool renews = line->renews();
  line->Serve(
      [&](PeerConnection& c, int index) {
        c.Read(1);
        if (index == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 150));
          c.Write(Bytes("0F 0F 0F"));
          late_sent = true;
          if (renews) {
            c.WaitForClose(3000);
            return;
          }
          c.Read(1);
        }
        c.Write(Bytes("A1 A2"));
        if (renews) {
          c.WaitForClose(2000);
        }
      },
      2);
  auto t = line->MakeTransport(0);
  ASSERT_EQ(SendBytes(*t, Bytes("AA")), 0) << t->last_error();
  EXPECT_EQ(Receive(*t, 2, 1).status, kReceiveTimeout);
  ASSERT_TRUE(WaitFor(late_sent));
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(SendBytes(*t, Bytes("BB")), 0) << t->last_error();
  const Received next = Receive(*t, 2, 1);
  EXPECT_EQ(next.status, 0) << t->last_error();
  EXPECT_EQ(next.bytes, Bytes("A1 A2"));
  EXPECT_EQ(t->opens(), renews ? 2 : 1);
  // The serial line cannot be renewed: the late bytes are drained instead.
  EXPECT_EQ(t->dropped(), renews ? 0U : 3U);
  t->Close();
  line->Join();
}

INSTANTIATE_TEST_SUITE_P(Lines, CleanLine, ::testing::Values(false, true),
                         [](const auto& line) { return line.param ? "serial" : "tcp"; });

TEST(SetupFailure, ASerialDeviceThatCannotServeIsASetupFailureAndTCPIsTheLines) {
  gchar* file = nullptr;
  const int fd = g_file_open_tmp("not-a-tty-XXXXXX", &file, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/nonexistent/ttyUSB9", "No such file or directory"},
      {file, "not a terminal"},
      {"/dev/null", "not a terminal"},
  };
  for (const auto& c : cases) {
    TransportConfig config;
    config.kind = TransportConfig::Kind::kSerial;
    config.path = c.path;
    auto t = MakeSerialTransport(config);
    EXPECT_EQ(SendBytes(*t, Bytes("AA")), kConnectFailed) << c.path;
    EXPECT_TRUE(t->setup_failed()) << c.path;
    EXPECT_NE(t->last_error().find(c.reason), std::string::npos) << t->last_error();
  }
  TransportConfig bad_rate;
  bad_rate.kind = TransportConfig::Kind::kSerial;
  bad_rate.path = "/dev/null";
  bad_rate.baud = 12345;
  auto rate = MakeSerialTransport(bad_rate);
  EXPECT_EQ(SendBytes(*rate, Bytes("AA")), kConnectFailed);
  EXPECT_TRUE(rate->setup_failed());
  g_unlink(file);
  g_free(file);

  TransportConfig tcp;
  tcp.kind = TransportConfig::Kind::kTcp;
  tcp.host = "127.0.0.1";
  const dravik::testing::RefusingPort refusing;
  tcp.port = refusing.port();
  auto refused = MakeTcpTransport(tcp);
  EXPECT_EQ(SendBytes(*refused, Bytes("AA")), kConnectFailed);
  EXPECT_FALSE(refused->setup_failed());

  // Through a channel: the same classification; a usable device clears it.
  PtyPair pty;
  ChannelConfig config;
  config.transport.kind = TransportConfig::Kind::kSerial;
  config.transport.path = "/nonexistent/ttyUSB9";
  std::string error;
  auto missing = Channel::Create(config, &error);
  ASSERT_NE(missing, nullptr) << error;
  EXPECT_EQ(missing->transport()->Send({}, -1), kConnectFailed);
  EXPECT_TRUE(missing->setup_failed());
  config.transport.path = pty.slave_path();
  auto present = Channel::Create(config, &error);
  ASSERT_NE(present, nullptr) << error;
  EXPECT_EQ(present->transport()->Send({}, -1), 0) << present->last_error();
  EXPECT_FALSE(present->setup_failed());
}

TEST(Deadline, TheDefaultFollowsTimeoutAndAttemptsAndAFileOrTheAPISetsIt) {
  const struct {
    const char* params_attempts;   // nullptr: absent
    const char* transit_attempts;  // nullptr: absent
    int timeout_ms;
    int deadline_ms;
  } cases[] = {
      {nullptr, nullptr, 1000, 5000},  // 3 attempts: 1 + 3 waits and one more
      {"0", nullptr, 1000, 5000},      // transit's absent "attempts" counts as 3
      {"0", "0", 1000, 2000},
      {"10", nullptr, 250, 3000},
      {"1", "6", 250, 2000},
      {"x", "-4", 1000, 5000},                        // not a number: the module's default
      {nullptr, nullptr, 3600000, 3600000},           // at most an hour
      {"99999999999999999999", nullptr, 1000, 5000},  // out of range: the default
      {"100000", nullptr, 1000, 3600000},             // at most an hour
  };
  for (const auto& c : cases) {
    ChannelConfig config;
    config.transport.timeout_ms = c.timeout_ms;
    if (c.params_attempts != nullptr) {
      config.params["attempts"] = c.params_attempts;
    }
    if (c.transit_attempts != nullptr) {
      config.protocol_settings["attempts"] = c.transit_attempts;
    }
    EXPECT_EQ(DefaultDeadlineMs(config), c.deadline_ms)
        << c.timeout_ms << " " << (c.params_attempts ? c.params_attempts : "-") << " "
        << (c.transit_attempts ? c.transit_attempts : "-");
  }

  ChannelConfig config;
  std::string error;
  ASSERT_TRUE(ParseChannelJson(
      R"({"transport": {"type": "tcp", "host": "h", "port": "1", "timeout": "200"}})", "f", &config,
      &error))
      << error;
  EXPECT_EQ(config.transport.deadline_ms, 0);
  auto derived = Channel::Create(config, &error);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->deadline_ms(), 1000);
  EXPECT_EQ(derived->transport()->config().deadline_ms, 1000);
  derived->set_deadline_ms(1500);
  EXPECT_EQ(derived->transport()->config().deadline_ms, 1500);
  derived->set_deadline_ms(0);
  EXPECT_EQ(derived->deadline_ms(), 1000);

  ASSERT_TRUE(ParseChannelJson(
      R"({"transport": {"type": "tcp", "host": "h", "port": "1", "deadline": 2500}})", "f", &config,
      &error))
      << error;
  EXPECT_EQ(config.transport.deadline_ms, 2500);
  EXPECT_EQ(Channel::Create(config, &error)->deadline_ms(), 2500);
  for (const char* bad : {"0", "-1", "3600001", "\"soon\""}) {
    const std::string text =
        std::string(R"({"transport": {"type": "tcp", "host": "h", "port": "1", "deadline": )") +
        bad + "}}";
    EXPECT_FALSE(ParseChannelJson(text, "f", &config, &error)) << bad;
    EXPECT_NE(error.find("\"transport.deadline\" must be a number from 1 to 3600000"),
              std::string::npos)
        << error;
  }
}

}  // namespace
}  // namespace dravik::host
