#include "hostlib/channel.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "hostlib/host_status.h"
#include "hostlib/memory_manager.h"
#include "hostlib/shared_settings.h"

namespace dravik::host {
namespace {

// Marks the first bytes of a context this host made, for anyone reading a
// memory dump.
constexpr char kHostTag[] = "dravik-host";
static_assert(sizeof(kHostTag) <= sizeof(DeviceContext::host_area0));

double Now() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

}  // namespace

Channel::Channel(const ChannelConfig& config) : config_(config) {
  static_assert(offsetof(ChannelBlock, device) == 0);
  block_.owner = this;
  std::memcpy(block_.device.host_area0, kHostTag, sizeof(kHostTag));
  DeviceContext& d = block_.device;
  HostMemoryInit(&d.result);
  HostMemoryInit(&d.request);
  HostMemoryInit(&d.response);
  d.self = &Channel::SelfService;
  d.send = &Channel::SendService;
  d.recv = &Channel::RecvService;
  d.flush = &Channel::FlushService;
  // Shared with every channel of the same settings (shared_settings.h).
  params_ = AcquireSettings(config.params);
  d.params = params_;
  protocol_settings_ = AcquireSettings(config.protocol_settings);
  port_settings_ = AcquireSettings(config.port_settings);
  record_.protocol_settings = json_node_get_object(protocol_settings_);
  record_.port_settings = json_node_get_object(port_settings_);
  record_.host = this;
  config_.transport.deadline_ms = EffectiveDeadlineMs(config);
  transport_ = MakeTransport(config_.transport);
  if (transport_) {
    transport_->set_sink(this);
  }
}

Channel::~Channel() {
  for (MemoryManager* m :
       {&block_.device.result, &block_.device.request, &block_.device.response}) {
    m->data = m->base;
    HostMemoryFree(m);
  }
  ReleaseSettings(params_);
  ReleaseSettings(protocol_settings_);
  ReleaseSettings(port_settings_);
}

std::unique_ptr<Channel> Channel::Create(const ChannelConfig& config, std::string* error) {
  if (config.transport.kind == TransportConfig::Kind::kSerial &&
      (config.transport.data_bits < 5 || config.transport.data_bits > 8)) {
    *error = config.transport.Describe() + ": data bits must be 5 to 8";
    return nullptr;
  }
  return std::unique_ptr<Channel>(new Channel(config));
}

Channel* Channel::From(DeviceContext* ctx) { return reinterpret_cast<ChannelBlock*>(ctx)->owner; }

std::int32_t Channel::SetRequest(std::span<const std::uint8_t> bytes, std::int32_t count,
                                 std::int32_t size) {
  return HostMemoryAssign(&block_.device.request, bytes, count, size);
}

std::span<const std::uint8_t> Channel::Result() const {
  return HostMemoryContents(block_.device.result);
}

void Channel::set_deadline_ms(int milliseconds) {
  config_.transport.deadline_ms = milliseconds > 0 ? milliseconds : DefaultDeadlineMs(config_);
  if (transport_) {
    transport_->set_deadline_ms(config_.transport.deadline_ms);
  }
}

bool Channel::setup_failed() const { return !transport_ || transport_->setup_failed(); }

std::string Channel::last_error() const {
  if (!transport_) {
    return "the channel has no transport";
  }
  return transport_->last_error();
}

void Channel::OnBytesRead(std::span<const std::uint8_t> bytes) {
  if (!answered_) {
    answered_ = true;
    ++stats_.answers;
  }
  stats_.bytes_received += bytes.size();
  if (!trace_) {
    return;  // the bytes are kept for the trace alone
  }
  if (answer_.empty()) {
    answer_time_ = Now();
  }
  answer_.insert(answer_.end(), bytes.begin(), bytes.end());
}

void Channel::EndExchange() {
  if (answer_.empty()) {
    return;
  }
  if (trace_) {
    TraceEvent event;
    event.direction = TraceEvent::Direction::kReceived;
    event.time = answer_time_;
    event.bytes = std::move(answer_);
    trace_(event);
  }
  answer_.clear();
}

void Channel::EndCall(std::int32_t status) {
  EndExchange();
  // The module's short answer, bad CRC and malformed answer.
  constexpr std::int32_t kOutOfStep[] = {11, 14, 16};
  if (transport_ && std::ranges::find(kOutOfStep, status) != std::end(kOutOfStep)) {
    transport_->RenewBeforeNextSend();
  }
}

ChannelRecord* Channel::SelfService(DeviceContext* ctx) { return &From(ctx)->record_; }

std::int32_t Channel::SendService(DeviceContext* ctx, Segment* segments, std::int32_t count,
                                  std::int32_t answer_size) {
  Channel* channel = From(ctx);
  channel->EndExchange();
  if (segments == nullptr || count < 0) {
    count = 0;
  }
  // Requests are one segment, or a few for a transit write.
  std::array<iovec, 16> small{};
  std::vector<iovec> large;
  iovec* pieces = small.data();
  if (static_cast<std::size_t>(count) > small.size()) {
    large.resize(static_cast<std::size_t>(count));
    pieces = large.data();
  }
  std::size_t used = 0;
  std::size_t total = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const Segment segment = segments[i];
    if (segment.data == nullptr || segment.length == 0) {
      continue;
    }
    pieces[used++] = iovec{segment.data, segment.length};
    total += segment.length;
  }
  channel->answered_ = false;
  if (channel->trace_) {
    TraceEvent event;
    event.direction = TraceEvent::Direction::kSent;
    event.time = Now();
    event.answer_size = answer_size;
    event.bytes.reserve(total);
    for (std::size_t i = 0; i < used; ++i) {
      const auto* data = static_cast<const std::uint8_t*>(pieces[i].iov_base);
      event.bytes.insert(event.bytes.end(), data, data + pieces[i].iov_len);
    }
    channel->trace_(event);
  }
  if (!channel->transport_) {
    return kConnectFailed;
  }
  // Only frames that went out count: a line that could not be opened sent
  // nothing, and its polls are errors, not lost frames.
  const std::int32_t status = channel->transport_->Send({pieces, used}, answer_size);
  if (status == 0) {
    ++channel->stats_.frames_sent;
    channel->stats_.bytes_sent += total;
  }
  return status;
}

std::int32_t Channel::RecvService(DeviceContext* ctx, void* buf, std::int32_t max,
                                  std::int32_t mode, std::int32_t* got) {
  Channel* channel = From(ctx);
  if (!channel->transport_) {
    if (got != nullptr) {
      *got = 0;
    }
    return kReceiveFailed;
  }
  return channel->transport_->Recv(static_cast<std::uint8_t*>(buf), max, mode, got);
}

std::int32_t Channel::FlushService(DeviceContext* ctx, std::int32_t /*what*/) {
  Channel* channel = From(ctx);
  const std::int32_t status = channel->transport_ ? channel->transport_->Flush() : 0;
  channel->EndExchange();
  return status;
}

}  // namespace dravik::host
