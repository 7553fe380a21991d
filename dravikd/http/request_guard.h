// The checks every request passes as soon as its headers have arrived, before
// any body is read: one Host header, the method (the HTTP side is read-only),
// the credential when one is configured, and without one the Host header and
// the request target's host, so that a web page elsewhere cannot read a
// loopback-only daemon through a name that it points at 127.0.0.1; and no
// request body at all (nothing served takes one, and reading one is memory
// and time a client could claim).
#pragma once

#include <string_view>

#include "dravikd/http/credential.h"
#include "dravikd/http/http_settings.h"

namespace dravik::dravikd::http {

enum class GuardVerdict {
  kAllow,
  kMethodNotAllowed,  // 405, with Allow: GET, HEAD
  kUnauthorized,      // 401, with a challenge
  kMisdirected,       // 421: a Host (or request target) that is not this loopback daemon
  kBadRequest,        // 400: more than one Host header
  kBodyRefused,       // 413: a request body, refused unread
};

struct RequestFacts {
  std::string_view method;
  std::string_view authorization;  // the header, "" when absent
  std::string_view host;           // the Host header, "" when absent
  // The request target's host: from an absolute-form target
  // ("GET http://name/..."), else the Host header's; "" when not known.
  std::string_view target_host = {};
  int host_headers = 1;   // how many Host headers came
  bool has_body = false;  // a Content-Length above 0, or a chunked body
};

// `credential` is null exactly when `auth` is kNone.
GuardVerdict CheckRequest(const RequestFacts& request, AuthKind auth, const Credential* credential);

// The Host header's host, without the port: "127.0.0.1", "::1", "localhost".
std::string_view HostOfHostHeader(std::string_view host_header);

// The value of WWW-Authenticate for a refusal.
const char* Challenge(AuthKind auth);

}  // namespace dravik::dravikd::http
