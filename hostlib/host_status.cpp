#include "hostlib/host_status.h"

#include "dravik.h"

namespace dravik::host {

bool IsHostStatus(std::int32_t status) {
  return status >= kConnectFailed && status <= kReceiveTimeout;
}

const char* StatusName(std::int32_t status, bool transit_receive) {
  switch (status) {
    case DRAVIK_OK:
      return "ok";
    case DRAVIK_E_ARGS:
      return "bad argument or setting";
    case DRAVIK_E_PROTOCOL:
      return "protocol not supported";
    case DRAVIK_E_SHORT:
      return "short answer";
    case DRAVIK_E_CRC:
      return "bad CRC";
    case DRAVIK_E_EXCEPTION:
      return "device exception";
    case DRAVIK_E_MALFORMED:
      return "malformed answer";
    case DRAVIK_E_BUSY:
      return transit_receive ? "no answer in time" : "device busy";
    case kConnectFailed:
      return "connect failed";
    case kSendFailed:
      return "send failed";
    case kReceiveFailed:
      return "receive failed";
    case kReceiveTimeout:
      return "receive timeout";
    default:
      return "unknown status";
  }
}

std::string StatusText(std::int32_t status, bool transit_receive) {
  return std::string(StatusName(status, transit_receive)) + " (" + std::to_string(status) + ")";
}

}  // namespace dravik::host
