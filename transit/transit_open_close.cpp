// Creating and releasing a channel's transit state.
#include <cstdlib>

#include "host/log.h"
#include "transit/transit_data.h"

namespace {

void ResetTransit(dravik::TransitData* td) {
  td->pos = 0;
  td->filled = 0;
  td->begin_timeout = 0.0;
  td->bytes_timeout = 0.0;
  td->awaiting = 1;
}

}  // namespace

extern "C" {

DRAVIK_API int32_t VRX5_TransitOpenSelf(DeviceContext* ctx) {
  ChannelRecord* channel = dravik::ChannelOf(ctx);
  if (channel == nullptr) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT args", dravik::kLogPrefix,
               "VRX5_TransitOpenSelf");
    return DRAVIK_E_ARGS;
  }
  // Opening an open channel starts it afresh in the record it already has,
  // so no earlier record is ever lost.
  auto* td = dravik::TransitOf(channel);
  if (td == nullptr) {
    td = static_cast<dravik::TransitData*>(std::malloc(sizeof(dravik::TransitData)));
    channel->transit = td;
  }
  if (td == nullptr) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT no mem", dravik::kLogPrefix,
               "VRX5_TransitOpenSelf");
    return DRAVIK_E_ARGS;
  }
  ResetTransit(td);
  return DRAVIK_OK;
}

DRAVIK_API int32_t VRX5_TransitCloseSelf(DeviceContext* ctx) {
  ChannelRecord* channel = dravik::ChannelOf(ctx);
  if (channel == nullptr) {
    DRAVIK_LOG(G_LOG_LEVEL_CRITICAL, "%s: %s: ASSERT args", dravik::kLogPrefix,
               "VRX5_TransitCloseSelf");
    return DRAVIK_E_ARGS;
  }
  if (channel->transit != nullptr) {
    std::free(channel->transit);
    channel->transit = nullptr;
  }
  return DRAVIK_OK;
}

DRAVIK_API int32_t VRX5_TransitFlushSelf(DeviceContext* /*ctx*/) { return DRAVIK_OK; }

}  // extern "C"
