// One device channel as the module sees it: a DeviceContext with the host's
// memory managers, its four services bound to this channel's transport, the
// "params" node and the ChannelRecord with the transit settings objects.
//
// Channels share nothing the module writes: each has its own context,
// buffers, transport and trace hook, so that several can run at once, one
// thread each. The settings objects, which the module only reads, are one
// sealed object per distinct content (shared_settings.h). A channel serves
// one call at a time.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dravik.h"
#include "hostlib/channel_config.h"
#include "hostlib/trace.h"
#include "hostlib/transport.h"

namespace dravik::host {

class Channel;

// The DeviceContext comes first, so the module's context pointer is the
// address of this block, and the block leads back to its channel.
struct ChannelBlock {
  DeviceContext device;
  Channel* owner;
};

struct ChannelStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t answers = 0;  // requests that brought at least one byte back
  std::uint64_t bytes_received = 0;
};

class Channel final : private ByteSink {
 public:
  // Builds the channel; the line is opened by the first send. Fails only on
  // a configuration the host cannot use.
  static std::unique_ptr<Channel> Create(const ChannelConfig& config, std::string* error);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  DeviceContext* ctx() { return &block_.device; }
  ChannelRecord* record() { return &record_; }
  // The configuration as in use: transport.deadline_ms holds the exchange
  // deadline in force (EffectiveDeadlineMs).
  [[nodiscard]] const ChannelConfig& config() const { return config_; }
  // Sets the exchange deadline, milliseconds; 0 or less: DefaultDeadlineMs.
  void set_deadline_ms(int milliseconds);
  [[nodiscard]] int deadline_ms() const { return config_.transport.deadline_ms; }

  // The channel behind a context this host made.
  static Channel* From(DeviceContext* ctx);

  // The request buffer's input for x15 and x64.
  std::int32_t SetRequest(std::span<const std::uint8_t> bytes, std::int32_t count,
                          std::int32_t size);
  [[nodiscard]] std::span<const std::uint8_t> Result() const;

  void set_trace_hook(TraceHook hook) { trace_ = std::move(hook); }
  // Reports the bytes received since the last request, if any; call it
  // after each call into the module so that the trace is complete.
  void EndExchange();
  // EndExchange, and the call's status taken into account: after an answer
  // that the module refused as malformed, short or of a wrong CRC (16, 11,
  // 14) the peer's stream may be out of step with the requests (it may
  // still be sending the rest), so the next request goes out on a new TCP
  // connection. Call it after each call into the module with its status.
  void EndCall(std::int32_t status);

  [[nodiscard]] const ChannelStats& stats() const { return stats_; }
  // The transport's last failure in words ("" when there was none).
  [[nodiscard]] std::string last_error() const;
  // Whether the last kConnectFailed was a failure of the setup, not of the
  // line: no transport, or a serial device that is missing, is not a tty or
  // cannot take the settings. A command line reports it as a setup error.
  [[nodiscard]] bool setup_failed() const;
  Transport* transport() { return transport_.get(); }

 private:
  explicit Channel(const ChannelConfig& config);

  static ChannelRecord* SelfService(DeviceContext* ctx);
  static std::int32_t SendService(DeviceContext* ctx, Segment* segments, std::int32_t count,
                                  std::int32_t answer_size);
  static std::int32_t RecvService(DeviceContext* ctx, void* buf, std::int32_t max,
                                  std::int32_t mode, std::int32_t* got);
  static std::int32_t FlushService(DeviceContext* ctx, std::int32_t what);

  void OnBytesRead(std::span<const std::uint8_t> bytes) override;

  ChannelBlock block_{};
  ChannelRecord record_{};
  ChannelConfig config_;
  JsonNode* params_ = nullptr;  // each of the three held through shared_settings.h
  JsonNode* protocol_settings_ = nullptr;
  JsonNode* port_settings_ = nullptr;
  std::unique_ptr<Transport> transport_;
  TraceHook trace_;
  std::vector<std::uint8_t> answer_;  // bytes of the exchange under way
  double answer_time_ = 0.0;
  bool answered_ = false;  // a byte has come back since the last request
  ChannelStats stats_;
};

}  // namespace dravik::host
