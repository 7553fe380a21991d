// A plain HTTP/1.1 client over a loopback socket, byte for byte what the test
// writes, so that headers a library would fix (Host, Authorization) can be
// sent as they are. Every wait is bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dravik::testing {

struct RawResponse {
  int status = 0;                              // 0: no answer
  std::string reason;                          // the status line's phrase
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // as sent (chunked bodies not decoded)
};

// Sends "METHOD PATH HTTP/1.1" with `headers` (each "Name: value\r\n"; a
// Host line is added unless given) and reads until the peer closes, `until`
// appears `times` times in the body, or `timeout_ms` passes.
RawResponse RawRequest(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& headers = {}, int timeout_ms = 5000,
                       const std::string& until = {}, int times = 1);

// Sends `bytes` as they are on a new connection and reads the answer until
// the peer closes or `timeout_ms` passes.
RawResponse RawExchange(std::uint16_t port, const std::string& bytes, int timeout_ms = 5000);

// Sends `bytes` on `fd`, then reads until the peer closes the connection or
// `timeout_ms` passes; the answer is whatever came. `closed` tells which.
RawResponse SendAndRead(int fd, const std::string& bytes, int timeout_ms, bool* closed);

// Whether the peer closes `fd` (end of stream or reset) within `timeout_ms`;
// whatever it sends meanwhile is dropped.
bool ClosedByPeer(int fd, int timeout_ms);

// A kept-alive GET of `path`: reads the answer (by its Content-Length) and
// closes the connection from this side while the server waits for the next
// request. Returns the status (0: no answer).
int KeptAliveGet(std::uint16_t port, const std::string& path);

// A connection to 127.0.0.1:port that sends nothing; -1 when refused. The
// caller closes it.
int OpenIdleConnection(std::uint16_t port);

// Descriptors this process has open.
int OpenDescriptors();

// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(std::uint16_t port);

}  // namespace dravik::testing
