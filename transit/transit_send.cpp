// A transit write: the host's bytes, led by the line-parameter block unless
// the host turns the line set-up off, sent through the device to its line.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "host/log.h"
#include "kernel_io/kernel_io.h"
#include "kernel_io/segment_vector.h"
#include "transit/talk_engine.h"
#include "transit/transit_data.h"
#include "transit/transit_settings.h"

namespace dravik {
namespace {

constexpr const char* kEntry = "VRX5_TransitSend";

struct VectorFree {
  void operator()(Segment* segments) const { WYN6_VectorFree(segments); }
};
using OwnedVector = std::unique_ptr<Segment, VectorFree>;

// A single host segment with a non-zero reserved word turns the set-up off.
bool WantsLineSetup(const Segment* segments, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (segments[i].reserved != 0) {
      return false;
    }
  }
  return true;
}

std::int32_t Refuse(const char* key) {
  DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: Wrong %s", kLogPrefix, kEntry, key);
  return DRAVIK_E_ARGS;
}

std::int32_t TransitSend(DeviceContext* ctx, Segment* segments, std::int32_t count) {
  ChannelRecord* channel = ChannelOf(ctx);
  if (channel == nullptr || channel->transit == nullptr || channel->protocol_settings == nullptr ||
      channel->port_settings == nullptr) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT args", kLogPrefix, kEntry);
    return DRAVIK_E_ARGS;
  }
  TransitData* td = TransitOf(channel);
  if (segments == nullptr || count < 0) {
    count = 0;
  }
  const bool line_setup = WantsLineSetup(segments, count);
  const TalkParams params = ReadTransitTalkParams(channel->protocol_settings);

  const std::uint32_t bit_rate = ReadBitRate(channel->port_settings);
  const std::optional<std::uint8_t> baud_index = BaudIndex(bit_rate);
  if (!baud_index) {
    return Refuse("bandwidth");
  }
  std::array<std::uint8_t, 2> line_block{*baud_index, 0};
  if (line_setup) {
    const LineControl line = ReadLineControl(channel->port_settings);
    if (line.wrong_key != nullptr) {
      return Refuse(line.wrong_key);
    }
    line_block[1] = line.byte;
  }

  // Accepted: whatever the device held for the previous write is forgotten.
  td->pos = 0;
  td->filled = 0;
  td->awaiting = 1;
  const Timeouts timeouts = ReadTimeouts(channel->port_settings, bit_rate);
  td->begin_timeout = timeouts.begin;
  td->bytes_timeout = timeouts.bytes;

  // The device acknowledges a write with two bytes that mean nothing here.
  std::array<std::uint8_t, 2> acknowledgement{};
  const Segment answer{acknowledgement.data(), acknowledgement.size(), 0};
  TalkResult result{};
  OwnedVector vector;
  if (line_setup) {
    if (count < std::numeric_limits<std::int32_t>::max()) {
      vector.reset(WYN6_VectorDup(segments, count, 1, 0));
    }
    if (!vector) {
      DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT no mem", kLogPrefix, kEntry);
      return DRAVIK_E_ARGS;
    }
    vector.get()[0] = Segment{line_block.data(), line_block.size(), 0};
    result = TalkVector(ctx, &params, kTransitWriteWithSetup, vector.get(), count + 1, &answer, 1);
  } else {
    result = TalkVector(ctx, &params, kTransitWrite, segments, count, &answer, 1);
  }
  KernelFlush(ctx, kLogPrefix);
  return result.status;
}

}  // namespace
}  // namespace dravik

extern "C" DRAVIK_API int32_t VRX5_TransitSend(DeviceContext* ctx, Segment* segments,
                                               int32_t count) {
  return dravik::TransitSend(ctx, segments, count);
}
