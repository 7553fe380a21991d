#include "dravikd/http/request_guard.h"

#include <glib.h>

#include <string>

namespace dravik::dravikd::http {
namespace {

// Case-insensitive "SCHEME " prefix; the rest after the blanks.
bool TakeScheme(std::string_view header, std::string_view scheme, std::string_view* rest) {
  if (header.size() <= scheme.size() ||
      g_ascii_strncasecmp(header.data(), scheme.data(), scheme.size()) != 0 ||
      header[scheme.size()] != ' ') {
    return false;
  }
  std::string_view value = header.substr(scheme.size());
  while (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }
  while (!value.empty() && value.back() == ' ') {
    value.remove_suffix(1);
  }
  *rest = value;
  return !value.empty();
}

bool Authorized(std::string_view header, AuthKind auth, const Credential& credential) {
  std::string_view value;
  if (auth == AuthKind::kToken) {
    return TakeScheme(header, "Bearer", &value) && credential.Matches(value);
  }
  if (!TakeScheme(header, "Basic", &value)) {
    return false;
  }
  const std::string encoded(value);
  gsize length = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &length);
  const bool match = decoded != nullptr && credential.Matches(std::string_view(
                                               reinterpret_cast<const char*>(decoded), length));
  if (decoded != nullptr) {
    explicit_bzero(decoded, length);
  }
  g_free(decoded);
  return match;
}

}  // namespace

std::string_view HostOfHostHeader(std::string_view host_header) {
  if (!host_header.empty() && host_header.front() == '[') {
    const auto close = host_header.find(']');
    return close == std::string_view::npos ? std::string_view{} : host_header.substr(1, close - 1);
  }
  const auto colon = host_header.find(':');
  return colon == std::string_view::npos ? host_header : host_header.substr(0, colon);
}

GuardVerdict CheckRequest(const RequestFacts& request, AuthKind auth,
                          const Credential* credential) {
  if (request.host_headers > 1) {
    return GuardVerdict::kBadRequest;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return GuardVerdict::kMethodNotAllowed;
  }
  if (auth != AuthKind::kNone) {
    if (credential == nullptr || !Authorized(request.authorization, auth, *credential)) {
      return GuardVerdict::kUnauthorized;
    }
  } else if (!IsLoopbackHost(HostOfHostHeader(request.host)) ||
             (!request.target_host.empty() && !IsLoopbackHost(request.target_host))) {
    return GuardVerdict::kMisdirected;
  }
  return request.has_body ? GuardVerdict::kBodyRefused : GuardVerdict::kAllow;
}

const char* Challenge(AuthKind auth) {
  return auth == AuthKind::kBasic ? R"(Basic realm="dravikd", charset="UTF-8")"
                                  : R"(Bearer realm="dravikd")";
}

}  // namespace dravik::dravikd::http
