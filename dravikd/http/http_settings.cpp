#include "dravikd/http/http_settings.h"

#include <gio/gio.h>

#include "common/endpoint.h"

namespace dravik::daemon::http {

bool ParseListenAddress(std::string_view text, std::string* host, std::uint16_t* port,
                        std::string* error) {
  common::Endpoint endpoint;
  if (!common::ParseEndpoint(text, common::PortZero::kAllowed, &endpoint, error)) {
    return false;
  }
  // A listener binds an address: a name other than localhost could stand
  // for several, or for none of this machine's.
  if (endpoint.host != "localhost" && !g_hostname_is_ip_address(endpoint.host.c_str())) {
    *error = "listen address \"" + std::string(text) + "\": give an IP address (or localhost)";
    return false;
  }
  *host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  *port = endpoint.port;
  return true;
}

std::string FormatListenAddress(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) {
    out += '[';
  }
  out += host;
  if (v6) {
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

int HttpConnectionCap(std::size_t descriptor_reserve) {
  const std::size_t share = descriptor_reserve / 4;
  if (share < 1) {
    return 1;
  }
  return share > static_cast<std::size_t>(HttpSettings::kMaxConnections)
             ? HttpSettings::kMaxConnections
             : static_cast<int>(share);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  const std::string text(host);
  GInetAddress* address = g_inet_address_new_from_string(text.c_str());
  if (address == nullptr) {
    return false;
  }
  const bool loopback = g_inet_address_get_is_loopback(address) != FALSE;
  g_object_unref(address);
  return loopback;
}

bool ParseAuthKind(std::string_view text, AuthKind* kind) {
  if (text == "none") {
    *kind = AuthKind::kNone;
  } else if (text == "token") {
    *kind = AuthKind::kToken;
  } else if (text == "basic") {
    *kind = AuthKind::kBasic;
  } else {
    return false;
  }
  return true;
}

const char* AuthKindName(AuthKind kind) {
  switch (kind) {
    case AuthKind::kToken:
      return "token";
    case AuthKind::kBasic:
      return "basic";
    case AuthKind::kNone:
      break;
  }
  return "none";
}

bool CheckHttpSettings(const HttpSettings& settings, std::string* error) {
  if (settings.auth != AuthKind::kNone && settings.credential_file.empty()) {
    *error = std::string(AuthKindName(settings.auth)) + " authentication needs a credential file";
    return false;
  }
  if (settings.auth == AuthKind::kNone && !IsLoopbackHost(settings.host)) {
    *error =
        "listening on " + settings.host + ", beyond loopback, needs token or basic authentication";
    return false;
  }
  if (settings.update_interval_ms < 100 || settings.update_interval_ms > 60000) {
    *error = "the update interval must be from 100 to 60000 ms";
    return false;
  }
  return true;
}

}  // namespace dravik::daemon::http
