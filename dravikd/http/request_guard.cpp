#include "dravikd/http/request_guard.h"

#include <glib.h>

#include <string>

namespace dravik::daemon::http {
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

bool ParseWriteRoute(std::string_view path, std::string* device, std::string* point) {
  constexpr std::string_view kPrefix = "/api/v1/devices/";
  constexpr std::string_view kPoints = "/points/";
  if (!path.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view rest = path.substr(kPrefix.size());
  const auto at = rest.find(kPoints);
  if (at == std::string_view::npos || at == 0 || at + kPoints.size() >= rest.size()) {
    return false;
  }
  const std::string_view name = rest.substr(0, at);
  const std::string_view tail = rest.substr(at + kPoints.size());
  if (name.find('/') != std::string_view::npos || tail.find('/') != std::string_view::npos) {
    return false;
  }
  const auto unescape = [](std::string_view text) {
    gchar* plain = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    std::string out = plain != nullptr ? plain : "";
    g_free(plain);
    return out;
  };
  *device = unescape(name);
  *point = unescape(tail);
  return !device->empty() && !point->empty();
}

std::string CredentialUser(std::string_view authorization, AuthKind auth) {
  std::string_view value;
  if (auth != AuthKind::kBasic || !TakeScheme(authorization, "Basic", &value)) {
    return "token";
  }
  gsize length = 0;
  guchar* decoded = g_base64_decode(std::string(value).c_str(), &length);
  std::string user;
  if (decoded != nullptr) {
    const std::string_view text(reinterpret_cast<const char*>(decoded), length);
    user = std::string(text.substr(0, text.find(':')));
    explicit_bzero(decoded, length);
  }
  g_free(decoded);
  return user;
}

GuardVerdict CheckRequest(const RequestFacts& request, AuthKind auth,
                          const Credential* credential) {
  if (request.host_headers > 1) {
    return GuardVerdict::kBadRequest;
  }
  if (request.write_route && request.method == "PUT") {
    if (auth == AuthKind::kNone || credential == nullptr) {
      return GuardVerdict::kWritesForbidden;
    }
    if (!Authorized(request.authorization, auth, *credential)) {
      return GuardVerdict::kUnauthorized;
    }
    std::string type(request.content_type.substr(0, request.content_type.find(';')));
    if (g_ascii_strcasecmp(g_strstrip(type.data()), "application/json") != 0) {
      return GuardVerdict::kNotJson;
    }
    if (request.body_length < 0 ||
        static_cast<unsigned long long>(request.body_length) > kMaxWriteBody) {
      return GuardVerdict::kBodyRefused;
    }
    return GuardVerdict::kAllow;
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

}  // namespace dravik::daemon::http
