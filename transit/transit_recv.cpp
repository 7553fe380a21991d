// A transit receive: hands over bytes held from the last poll, then polls the
// device for what its line answered, waiting up to the begin timeout for the
// first byte and ending the answer at the first poll that brings nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "host/clock.h"
#include "host/log.h"
#include "kernel_io/kernel_io.h"
#include "transit/talk_engine.h"
#include "transit/transit_data.h"
#include "transit/transit_settings.h"

namespace dravik {
namespace {

constexpr const char* kEntry = "VRX5_TransitRecv";
constexpr std::int32_t kSlaveDeviceFailure = 4;
// Pause while no answer byte has come, per second of begin timeout.
constexpr double kBeginPauseMicrosecondsPerSecond = 256000.0;

std::uint64_t Microseconds(double seconds, double per_second) {
  const double value = seconds * per_second;
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// The host's destination and how much of it is still to be filled.
struct Delivery {
  std::uint8_t* next;
  std::int32_t remaining;
  std::int32_t* received;

  // Hands over up to `available` bytes; returns how many it took.
  std::int32_t Take(const std::uint8_t* from, std::int32_t available) {
    const std::int32_t n = std::min(available, remaining);
    if (n <= 0) {
      return 0;
    }
    std::memcpy(next, from, static_cast<std::size_t>(n));
    next += n;
    remaining -= n;
    *received += n;
    return n;
  }
};

// Bytes held from an earlier poll. The held range is kept inside `buf`
// whatever the fields say.
void HandOverHeld(TransitData* td, Delivery& out) {
  if (td->filled <= 0) {
    return;
  }
  if (td->pos < 0 || td->pos > kTransitBufferSize) {
    td->pos = 0;
    td->filled = 0;
    return;
  }
  const std::int32_t held = std::min(td->filled, kTransitBufferSize - td->pos);
  const std::int32_t n = out.Take(td->buf.data() + td->pos, held);
  td->pos += n;
  td->filled = held - n;
}

std::int32_t TransitRecv(DeviceContext* ctx, void* destination, std::int32_t wanted,
                         std::int32_t wait_all, std::int32_t* received) {
  ChannelRecord* channel = ChannelOf(ctx);
  if (channel == nullptr || channel->transit == nullptr || channel->protocol_settings == nullptr ||
      received == nullptr) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT args", kLogPrefix, kEntry);
    return DRAVIK_E_ARGS;
  }
  TransitData* td = TransitOf(channel);
  const std::uint64_t poll_interval = Microseconds(td->bytes_timeout, 1000000.0);
  *received = 0;
  if (destination == nullptr) {
    return DRAVIK_OK;
  }
  const TalkParams params = ReadTransitTalkParams(channel->protocol_settings);
  if (wanted <= 0) {
    return DRAVIK_OK;
  }

  Delivery out{static_cast<std::uint8_t*>(destination), wanted, received};
  bool polled = false;
  std::optional<std::int64_t> waiting_since;
  std::array<std::uint8_t, kTransitBufferSize> answer{};
  for (;;) {
    HandOverHeld(td, out);
    if (out.remaining == 0) {
      return DRAVIK_OK;
    }
    if (!waiting_since && td->awaiting == 1) {
      waiting_since = MonotonicSeconds();
    }
    PauseMicroseconds(poll_interval);
    if (polled) {
      KernelFlush(ctx, kLogPrefix);
    }

    std::int32_t body_length = 0;
    const TalkResult poll = TalkBuffer(ctx, &params, kTransitPoll, nullptr, 0, answer.data(),
                                       kTransitBufferSize, &body_length);
    bool got_data = false;
    if (poll.exception_code != kSlaveDeviceFailure) {
      if (poll.status != 0) {
        return poll.status;
      }
      got_data = body_length > 0;
    }

    if (got_data) {
      td->awaiting = 0;
      if (td->filled > 0) {
        DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT td->filled > 0", kLogPrefix, kEntry);
        return DRAVIK_E_ARGS;
      }
      // The engine never reports more than the buffer holds; stay inside it anyway.
      const std::int32_t arrived = std::min(body_length, kTransitBufferSize);
      if (arrived > out.remaining) {
        const std::int32_t surplus = arrived - out.remaining;
        std::memcpy(td->buf.data(), answer.data() + out.remaining,
                    static_cast<std::size_t>(surplus));
        td->pos = 0;
        td->filled = surplus;
      }
      out.Take(answer.data(), arrived);
      polled = true;
      if (wait_all == 0 || out.remaining == 0) {
        return DRAVIK_OK;
      }
      continue;
    }

    if (td->awaiting == 0) {
      return DRAVIK_OK;  // the answer has ended
    }
    // Whole seconds on the monotonic clock: a change of the wall clock can
    // neither cut the wait short nor stretch it.
    if (waiting_since &&
        static_cast<double>(MonotonicSeconds() - *waiting_since) > td->begin_timeout) {
      return DRAVIK_E_BUSY;
    }
    PauseMicroseconds(Microseconds(td->begin_timeout, kBeginPauseMicrosecondsPerSecond));
    polled = true;
  }
}

}  // namespace
}  // namespace dravik

extern "C" DRAVIK_API int32_t VRX5_TransitRecv(DeviceContext* ctx, void* destination,
                                               int32_t wanted, int32_t wait_all,
                                               int32_t* received) {
  return dravik::TransitRecv(ctx, destination, wanted, wait_all, received);
}
