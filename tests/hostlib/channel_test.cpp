// A channel as the module sees it: its context, services, settings objects
// and trace, and several channels working at once on their own threads.
#include "hostlib/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "hostlib/host_status.h"
#include "hostlib/memory_manager.h"
#include "hostlib/settings_objects.h"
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

// Channels of the same settings hold the same (sealed) objects; a channel
// that differs in any one of the three has its own, with its own values.
TEST(Channel, SettingsObjectsAreSharedPerDistinctConfigurationOnly) {
  const ChannelConfig base = TcpChannel(1);
  struct Variant {
    const char* what;
    ChannelConfig config;
    bool shared;
  };
  std::vector<Variant> variants = {{"same settings, other port", TcpChannel(2), true},
                                   {"params", base, false},
                                   {"protocol settings", base, false},
                                   {"port settings", base, false}};
  variants[1].config.params["attempts"] = "3";
  variants[2].config.protocol_settings["attempts"] = "4";
  variants[3].config.port_settings["parity"] = "1";
  auto first = Make(base);
  JsonNode* params = first->ctx()->params;
  const ChannelRecord* record = first->record();
  EXPECT_TRUE(json_node_is_immutable(params));
  EXPECT_TRUE(json_object_is_immutable(record->protocol_settings));
  EXPECT_TRUE(json_object_is_immutable(record->port_settings));
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    auto other = Make(v.config);
    const bool same = other->ctx()->params == params &&
                      other->record()->protocol_settings == record->protocol_settings &&
                      other->record()->port_settings == record->port_settings;
    EXPECT_EQ(same, v.shared);
    for (const auto& [object, settings] :
         {std::pair{json_node_get_object(other->ctx()->params), &v.config.params},
          std::pair{other->record()->protocol_settings, &v.config.protocol_settings},
          std::pair{other->record()->port_settings, &v.config.port_settings}}) {
      EXPECT_EQ(json_object_get_size(object), settings->size());
      for (const auto& [key, value] : *settings) {
        EXPECT_STREQ(json_object_get_string_member(object, key.c_str()), value.c_str()) << key;
      }
    }
  }
  // The first channel's own values, after the others have come and gone.
  EXPECT_STREQ(json_object_get_string_member(json_node_get_object(params), "attempts"), "2");
  EXPECT_STREQ(json_object_get_string_member(record->port_settings, "parity"), "2");
}

// A fleet reloaded with ever new settings: the table forgets the sets no
// channel holds, and keeps those in use.
TEST(Channel, TheSettingsTableForgetsSetsNoChannelHolds) {
  auto kept = Make(TcpChannel(1));
  for (int i = 0; i < 500; ++i) {
    ChannelConfig config = TcpChannel(1);
    config.params["attempts"] = std::to_string(100 + i);
    auto passing = Make(config);
    EXPECT_LE(SettingsObjectsHeld(), 64U + 2U * 2U) << i;
  }
  auto again = Make(TcpChannel(1));
  // By value: the context is packed as the module's ABI lays it out, and
  // its members may not be aligned for a reference.
  const JsonNode* const again_params = again->ctx()->params;
  const JsonNode* const kept_params = kept->ctx()->params;
  EXPECT_EQ(again_params, kept_params);
}

// The settings objects shared by channels of the same settings are sealed,
// carry the members of the channel's own configuration, and stay whole for
// a channel while another that shared them is gone.
TEST(Channel, SharedSettingsObjectsAreSealedAndOutliveTheOtherChannel) {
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
      EXPECT_EQ(a->record()->protocol_settings == b->record()->protocol_settings, c.same_params)
          << c.what;
      EXPECT_EQ(a->record()->port_settings == b->record()->port_settings, c.same_params) << c.what;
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
      a.reset();
      JsonObject* params = json_node_get_object(b->ctx()->params);  // b's are still whole
      EXPECT_STREQ(json_object_get_string_member(params, "protocol"), "5") << c.what;
      EXPECT_STREQ(json_object_get_string_member(b->record()->port_settings, "parity"), "2");
    }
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

// The module tells a refused request by its status alone: the channel keeps
// the exception code of the answers since it was last cleared, trace or no
// trace, from an answer in pieces too, and a normal answer clears nothing.
TEST(Channel, TheExceptionCodeOfTheAnswersIsKeptWithoutATrace) {
  LoopbackServer server;
  server.Serve([&](PeerConnection& c) {
    c.Read(12);
    c.Write(Bytes("00 01 00 00 00 03 F7 83"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the code in a second piece
    c.Write(Bytes("02"));
    c.Read(12);
    c.Write(Bytes("00 02 00 00 00 07 F7 03 04 12 34 56 78"));
    c.Read(12);
    c.Write(Bytes("00 03 00 00 00 07 F7 03 04 83 0B 56 78"));  // 0x83 past byte 7: no exception
    c.Read(12);
    c.Write(Bytes("00 04 00 00 00 03 F7 84 0B"));
    c.WaitForClose();
  });
  auto channel = Make(TcpChannel(server.port()));
  DeviceContext* ctx = channel->ctx();
  ByteVector request = Bytes("00 01 00 00 00 06 F7 03 00 10 00 02");
  Segment segment{request.data(), 12, 0};
  ByteVector got;
  struct Step {
    std::int32_t size;     // the answer's length
    bool clear;            // ClearAnswerException before the exchange
    int exception_before;  // answer_exception() after the clear
    int exception_after;   // and after the answer
  };
  for (const Step& step : {Step{9, true, -1, 2}, Step{13, false, 2, 2}, Step{13, true, -1, -1},
                           Step{9, false, -1, 11}}) {
    SCOPED_TRACE(step.exception_after);
    if (step.clear) {
      channel->ClearAnswerException();
    }
    EXPECT_EQ(channel->answer_exception(), step.exception_before);
    ASSERT_EQ(ctx->send(ctx, &segment, 1, step.size), 0) << channel->last_error();
    EXPECT_EQ(Recv(ctx, &got, 7, 1), 0);
    EXPECT_EQ(Recv(ctx, &got, step.size - 7, 1), 0);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(step.size - 7));
    EXPECT_EQ(ctx->flush(ctx, -1), 0);
    channel->EndExchange();
    EXPECT_EQ(channel->answer_exception(), step.exception_after);
  }
  server.Join();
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
