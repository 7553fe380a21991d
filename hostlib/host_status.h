// The host's own status codes and the names of every status a call can end
// with. The module returns 0, its own small codes (3, 10, 11, 14 to 17) or,
// unchanged, a code that one of the host's services returned; the host's
// codes start at 101 so that they can never be taken for the module's.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::host {

enum HostStatus : std::int32_t {
  kConnectFailed = 101,   // the TCP connection or the serial device could not be opened
  kSendFailed = 102,      // writing the request failed
  kReceiveFailed = 103,   // reading failed or the peer closed the connection
  kReceiveTimeout = 104,  // no byte arrived within the receive timeout
};

// True for the codes above.
bool IsHostStatus(std::int32_t status);

// What a status means, in a few words: "ok", "bad CRC", "device busy",
// "receive timeout". Unknown codes read "unknown status". In the transit
// receive status 17 means that no answer came in time, not a busy device;
// `transit_receive` selects that reading.
const char* StatusName(std::int32_t status, bool transit_receive = false);

// "device busy (17)".
std::string StatusText(std::int32_t status, bool transit_receive = false);

}  // namespace dravik::host
