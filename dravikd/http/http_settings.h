// The HTTP side's settings: off unless asked for, on loopback unless told
// otherwise, and never on a wider address without a credential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::daemon::http {

enum class AuthKind { kNone, kToken, kBasic };

struct HttpSettings {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultPort;  // 0: the system picks a free one
  AuthKind auth = AuthKind::kNone;
  std::string credential_file;    // the token, or "user:password" for basic
  int update_interval_ms = 1000;  // how often the live page gets the state
  // /metrics carries each device's exchange latency histogram (sixteen
  // series a device) besides each line's; off, the page at 10,000 devices
  // is a quarter of the size.
  bool device_latency_histograms = false;

  // Not in the fleet file: dravikd sets the cap from its descriptor reserve
  // (HttpConnectionCap); the timeouts are fixed, and shorter in tests.
  int max_connections = kMaxConnections;
  int header_timeout_ms = 10000;      // a request's headers, and each step of an answer
  int keep_alive_timeout_ms = 20000;  // a kept-alive connection's wait for its next request
  // Each connection's kernel send buffer: what a client that does not read
  // can hold of the server's (and the kernel's) memory before the bounds
  // on progress and queued events close it.
  int send_buffer_bytes = 256 * 1024;

  static constexpr int kMaxConnections = 256;

  static constexpr std::uint16_t kDefaultPort = 9470;
};

// "ADDRESS:PORT" or "[V6]:PORT", the address an IP address or localhost;
// port 0 lets the system pick. False with a reason.
bool ParseListenAddress(std::string_view text, std::string* host, std::uint16_t* port,
                        std::string* error);
// "127.0.0.1:9470", "[::1]:9470".
std::string FormatListenAddress(std::string_view host, std::uint16_t port);

// The HTTP side's connection cap: a quarter of the descriptors dravikd keeps
// for itself beyond the devices' (the rest is its own: standard streams,
// wake-up descriptors, event loops, the outputs, the stats file, the
// broker, a reload's fleet file), at most kMaxConnections, at least 1.
int HttpConnectionCap(std::size_t descriptor_reserve);

// 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackHost(std::string_view host);

// "none", "token", "basic".
bool ParseAuthKind(std::string_view text, AuthKind* kind);
const char* AuthKindName(AuthKind kind);

// The settings as a whole: a credential file for token and basic, and one
// required unless the address is loopback. False with a reason.
bool CheckHttpSettings(const HttpSettings& settings, std::string* error);

}  // namespace dravik::daemon::http
