// A channel as the module sees it: its context, services, settings objects
// and trace, and several channels working at once on their own threads.
#include "hostlib/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hostlib/host_status.h"
#include "hostlib/memory_manager.h"
#include "hostlib/shared_settings.h"
#include "tests/hostlib/loopback_peer.h"
#include "tests/support/fake_host.h"

namespace dravik::host {
namespace {

using dravik::testing::Bytes;
using dravik::testing::ByteVector;
using dravik::testing::LoopbackServer;
using dravik::testing::PeerConnection;

ChannelConfig TcpChannel(std::uint16_t port) {
  ChannelConfig config;
  config.transport.kind = TransportConfig::Kind::kTcp;
  config.transport.host = "127.0.0.1";
  config.transport.port = port;
  config.transport.timeout_ms = 500;
  config.params = {{"protocol", "5"}, {"attempts", "2"}};
  config.protocol_settings = {{"protocol", "1"}};
  config.port_settings = {{"bandwidth", "9600"}, {"parity", "2"}};
  return config;
}

std::unique_ptr<Channel> Make(const ChannelConfig& config) {
  std::string error;
  auto channel = Channel::Create(config, &error);
  EXPECT_TRUE(channel) << error;
  return channel;
}

std::int32_t Recv(DeviceContext* ctx, ByteVector* out, std::int32_t max, std::int32_t mode) {
  out->assign(static_cast<std::size_t>(max), 0);
  std::int32_t got = -1;
  const std::int32_t status = ctx->recv(ctx, out->data(), max, mode, &got);
  out->resize(static_cast<std::size_t>(std::max(got, 0)));
  return status;
}

TEST(Channel, ContextCarriesTheHostsManagersServicesAndSettings) {
  auto channel = Make(TcpChannel(1));
  DeviceContext* ctx = channel->ctx();
  EXPECT_EQ(Channel::From(ctx), channel.get());
  for (const MemoryManager* m : {&ctx->result, &ctx->request, &ctx->response}) {
    // Copies: the packed record's members may not be bound to references.
    const auto resize = m->resize;
    const auto free = m->free;
    const std::uint32_t capacity = m->capacity;
    EXPECT_EQ(resize, &HostMemoryResize);
    EXPECT_EQ(free, &HostMemoryFree);
    EXPECT_EQ(capacity, 128U);
  }
  JsonObject* params = json_node_get_object(ctx->params);
  EXPECT_STREQ(json_object_get_string_member(params, "protocol"), "5");
  EXPECT_STREQ(json_object_get_string_member(params, "attempts"), "2");
  ChannelRecord* record = ctx->self(ctx);
  ASSERT_EQ(record, channel->record());
  EXPECT_STREQ(json_object_get_string_member(record->protocol_settings, "protocol"), "1");
  EXPECT_STREQ(json_object_get_string_member(record->port_settings, "bandwidth"), "9600");
  EXPECT_STREQ(json_object_get_string_member(record->port_settings, "parity"), "2");
  EXPECT_EQ(record->transit, nullptr);
}

// The settings objects are one per distinct content, sealed, with the
// same members as the channel's own configuration, and live as long as a
// channel holds them.
TEST(Channel, ChannelsOfTheSameSettingsShareOneSealedObjectEach) {
  const std::size_t before = SharedSettingsCount();
  ChannelConfig other = TcpChannel(2);
  other.params["attempts"] = "4";
  const struct {
    const char* what;
    ChannelConfig a, b;
    bool same_params;
  } cases[] = {
      {"same settings, other port", TcpChannel(1), TcpChannel(2), true},
      {"other attempts", TcpChannel(1), other, false},
  };
  for (const auto& c : cases) {
    {
      auto a = Make(c.a);
      auto b = Make(c.b);
      EXPECT_EQ(a->ctx()->params == b->ctx()->params, c.same_params) << c.what;
      EXPECT_EQ(a->record()->protocol_settings, b->record()->protocol_settings) << c.what;
      EXPECT_EQ(a->record()->port_settings, b->record()->port_settings) << c.what;
      EXPECT_TRUE(json_node_is_immutable(a->ctx()->params)) << c.what;
      EXPECT_TRUE(json_object_is_immutable(a->record()->port_settings)) << c.what;
      for (Channel* ch : {a.get(), b.get()}) {
        JsonObject* params = json_node_get_object(ch->ctx()->params);
        EXPECT_EQ(json_object_get_size(params), ch->config().params.size()) << c.what;
        for (const auto& [key, value] : ch->config().params) {
          EXPECT_STREQ(json_object_get_string_member(params, key.c_str()), value.c_str())
              << c.what << " " << key;
        }
      }
      // params (one or two), protocol_settings and port_settings.
      EXPECT_EQ(SharedSettingsCount(), before + (c.same_params ? 3U : 4U)) << c.what;
      a.reset();
      JsonObject* params = json_node_get_object(b->ctx()->params);  // b's are still whole
      EXPECT_STREQ(json_object_get_string_member(params, "protocol"), "5") << c.what;
      EXPECT_STREQ(json_object_get_string_member(b->record()->port_settings, "parity"), "2");
    }
    EXPECT_EQ(SharedSettingsCount(), before) << c.what;
  }
}

TEST(Channel, ServicesCarryAnExchangeAndTheTraceSeesBothDirections) {
  LoopbackServer server;
  ByteVector request_seen;
  server.Serve([&](PeerConnection& c) {
    request_seen = c.Read(12);
    c.Write(Bytes("00 01 00 00 00 07 F7 03 04 12 34 56 78 EE EE"));  // two bytes too many
    c.WaitForClose();
  });
  auto channel = Make(TcpChannel(server.port()));
  std::vector<TraceEvent> events;
  channel->set_trace_hook([&](const TraceEvent& e) { events.push_back(e); });
  DeviceContext* ctx = channel->ctx();

  ByteVector head = Bytes("00 01 00 00 00 06 F7");
  ByteVector pdu = Bytes("03 00 10 00 02");
  Segment segments[] = {{head.data(), 7, 0}, {nullptr, 99, 0}, {pdu.data(), 5, 0}};
  ASSERT_EQ(ctx->send(ctx, segments, 3, 13), 0) << channel->last_error();
  ByteVector got;
  EXPECT_EQ(Recv(ctx, &got, 7, 1), 0);
  EXPECT_EQ(got, Bytes("00 01 00 00 00 07 F7"));
  EXPECT_EQ(Recv(ctx, &got, 6, 1), 0);
  EXPECT_EQ(got, Bytes("03 04 12 34 56 78"));
  EXPECT_EQ(ctx->flush(ctx, -1), 0);
  server.Join();
  EXPECT_EQ(request_seen, Bytes("00 01 00 00 00 06 F7 03 00 10 00 02"));

  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].direction, TraceEvent::Direction::kSent);
  EXPECT_EQ(events[0].bytes, request_seen);
  EXPECT_EQ(events[0].answer_size, 13);
  EXPECT_EQ(events[1].direction, TraceEvent::Direction::kReceived);
  EXPECT_EQ(events[1].bytes, Bytes("00 01 00 00 00 07 F7 03 04 12 34 56 78 EE EE"));
  EXPECT_GE(events[1].time, events[0].time);
  EXPECT_EQ(channel->stats().frames_sent, 1U);
  EXPECT_EQ(channel->stats().bytes_sent, 12U);
  EXPECT_EQ(channel->stats().answers, 1U);
  EXPECT_EQ(channel->stats().bytes_received, 15U);
}

TEST(Channel, RequestAndResultBuffersGoThroughTheManagers) {
  auto channel = Make(TcpChannel(1));
  const ByteVector records = Bytes("00 01 00 02 00 03 00 04");
  ASSERT_EQ(channel->SetRequest(records, 2, 4), 0);
  const std::int32_t count = channel->ctx()->request.count;
  const std::int32_t size = channel->ctx()->request.size;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(ByteVector(channel->ctx()->request.data, channel->ctx()->request.data + 8), records);
  MemoryManager* result = &channel->ctx()->result;
  result->resize(result, 4, 1);
  std::memcpy(result->data, records.data(), 4);
  result->count = 1;
  result->size = 4;
  const auto bytes = channel->Result();
  EXPECT_EQ(ByteVector(bytes.begin(), bytes.end()), Bytes("00 01 00 02"));
}

TEST(Channel, WithoutATransportEveryExchangeFailsCleanly) {
  ChannelConfig config;
  auto channel = Make(config);
  DeviceContext* ctx = channel->ctx();
  ByteVector frame = Bytes("01");
  Segment segment{frame.data(), 1, 0};
  EXPECT_EQ(ctx->send(ctx, &segment, 1, -1), kConnectFailed);
  ByteVector got;
  EXPECT_EQ(Recv(ctx, &got, 4, 1), kReceiveFailed);
  EXPECT_EQ(ctx->flush(ctx, -1), 0);
  EXPECT_EQ(channel->last_error(), "the channel has no transport");
}

TEST(Channel, SeveralChannelsRunAtOnceEachOnItsOwnThread) {
  constexpr int kChannels = 4;
  constexpr int kExchanges = 50;
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  std::vector<std::unique_ptr<Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    servers.push_back(std::make_unique<LoopbackServer>());
    // Each peer answers every 3-byte request with its bytes reversed.
    servers.back()->Serve([](PeerConnection& c) {
      for (int n = 0; n < kExchanges; ++n) {
        ByteVector r = c.Read(3);
        if (r.size() != 3) {
          return;
        }
        c.Write({r[2], r[1], r[0]});
      }
      c.WaitForClose();
    });
    channels.push_back(Make(TcpChannel(servers.back()->port())));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&, i] {
      Channel& channel = *channels[static_cast<std::size_t>(i)];
      int traced = 0;
      channel.set_trace_hook([&](const TraceEvent&) { ++traced; });
      DeviceContext* ctx = channel.ctx();
      for (int n = 0; n < kExchanges; ++n) {
        ByteVector request = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n), 0xA5};
        Segment segment{request.data(), 3, 0};
        ByteVector answer;
        if (ctx->send(ctx, &segment, 1, 3) == 0 && Recv(ctx, &answer, 3, 1) == 0 &&
            answer == ByteVector{0xA5, request[1], request[0]} && ctx->flush(ctx, -1) == 0) {
          ++good;
        }
      }
      if (traced != 2 * kExchanges) {
        good -= 1000;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), kChannels * kExchanges);
  for (const auto& channel : channels) {
    EXPECT_EQ(channel->stats().frames_sent, static_cast<std::uint64_t>(kExchanges));
    EXPECT_EQ(channel->transport()->opens(), 1);
  }
}

}  // namespace
}  // namespace dravik::host
