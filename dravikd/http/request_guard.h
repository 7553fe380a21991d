// The checks every request passes as soon as its headers have arrived, before
// any body is read: one Host header, the method (the HTTP side is read-only),
// the credential when one is configured, and without one the Host header and
// the request target's host, so that a web page elsewhere cannot read a
// loopback-only daemon through a name that it points at 127.0.0.1; and no
// request body at all (nothing served takes one, and reading one is memory
// and time a client could claim).
//
// The one exception to read-only: PUT to a point's write route
// (/api/v1/devices/NAME/points/POINT), and only with the credential (token
// or basic; with "auth": "none" writes are forbidden, loopback or not) and
// a body declared "Content-Type: application/json" of a known length of at
// most 4 KiB. A form post, a cookie or a request without a credential is
// nothing a web page cannot forge; none of them can write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dravikd/http/credential.h"
#include "dravikd/http/http_settings.h"

namespace dravik::daemon::http {

enum class GuardVerdict {
  kAllow,
  kMethodNotAllowed,  // 405, with Allow: GET, HEAD
  kUnauthorized,      // 401, with a challenge
  kMisdirected,       // 421: a Host (or request target) that is not this loopback daemon
  kBadRequest,        // 400: more than one Host header
  kBodyRefused,  // 413: a request body, refused unread (a write's: too large or of unknown length)
  kWritesForbidden,  // 403: a write without "auth" configured
  kNotJson,          // 415: a write whose body is not declared application/json
};

// The largest body a write may carry.
inline constexpr std::size_t kMaxWriteBody = 4096;

struct RequestFacts {
  std::string_view method;
  std::string_view authorization;  // the header, "" when absent
  std::string_view host;           // the Host header, "" when absent
  // The request target's host: from an absolute-form target
  // ("GET http://name/..."), else the Host header's; "" when not known.
  std::string_view target_host = {};
  int host_headers = 1;                // how many Host headers came
  bool has_body = false;               // a Content-Length above 0, or a chunked body
  bool write_route = false;            // the path is a point's write route
  std::string_view content_type = {};  // the header, "" when absent
  // A write's declared body length; -1: none; -2: of unknown length (chunked).
  long long body_length = -1;
};

// "/api/v1/devices/NAME/points/POINT": true with the two names unescaped.
bool ParseWriteRoute(std::string_view path, std::string* device, std::string* point);

// Who a credential names, for the audit: "token", or the user of a basic
// credential.
std::string CredentialUser(std::string_view authorization, AuthKind auth);

// `credential` is null exactly when `auth` is kNone.
GuardVerdict CheckRequest(const RequestFacts& request, AuthKind auth, const Credential* credential);

// The Host header's host, without the port: "127.0.0.1", "::1", "localhost".
std::string_view HostOfHostHeader(std::string_view host_header);

// The value of WWW-Authenticate for a refusal.
const char* Challenge(AuthKind auth);

}  // namespace dravik::daemon::http
