// Which requests are served: read-only methods, the credential when one is
// configured, and loopback Host names when none is.
#include "dravikd/http/request_guard.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace dravik::daemon::http {
namespace {

std::string BasicHeader(const std::string& user_password) {
  gchar* encoded =
      g_base64_encode(reinterpret_cast<const guchar*>(user_password.data()), user_password.size());
  std::string header = std::string("Basic ") + encoded;
  g_free(encoded);
  return header;
}

TEST(RequestGuard, WithoutCredentialOnlyLoopbackHostsAndReads) {
  struct Case {
    const char* method;
    const char* host;
    GuardVerdict verdict;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:9470", GuardVerdict::kAllow},
      {"HEAD", "127.0.0.1:9470", GuardVerdict::kAllow},
      {"GET", "localhost:9470", GuardVerdict::kAllow},
      {"GET", "127.1.2.3", GuardVerdict::kAllow},
      {"GET", "[::1]:9470", GuardVerdict::kAllow},
      {"GET", "evil.example:9470", GuardVerdict::kMisdirected},
      {"GET", "192.0.2.7:9470", GuardVerdict::kMisdirected},
      {"GET", "localhost.evil.example", GuardVerdict::kMisdirected},
      {"GET", "", GuardVerdict::kMisdirected},
      {"POST", "127.0.0.1:9470", GuardVerdict::kMethodNotAllowed},
      {"PUT", "127.0.0.1:9470", GuardVerdict::kMethodNotAllowed},
      {"DELETE", "127.0.0.1:9470", GuardVerdict::kMethodNotAllowed},
      {"OPTIONS", "127.0.0.1:9470", GuardVerdict::kMethodNotAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequest({c.method, "", c.host}, AuthKind::kNone, nullptr), c.verdict)
        << c.method << " " << c.host;
  }
}

TEST(RequestGuard, TokenWantsTheBearerToken) {
  const Credential token = Credential::FromSecret("t0ken");
  struct Case {
    std::string authorization;
    GuardVerdict verdict;
  };
  const Case cases[] = {
      {"Bearer t0ken", GuardVerdict::kAllow},
      {"bearer t0ken", GuardVerdict::kAllow},
      {"Bearer   t0ken  ", GuardVerdict::kAllow},
      {"", GuardVerdict::kUnauthorized},
      {"Bearer", GuardVerdict::kUnauthorized},
      {"Bearer ", GuardVerdict::kUnauthorized},
      {"Bearer t0ke", GuardVerdict::kUnauthorized},
      {"Bearer t0ken2", GuardVerdict::kUnauthorized},
      {"Bearert0ken", GuardVerdict::kUnauthorized},
      {"Basic t0ken", GuardVerdict::kUnauthorized},
      {BasicHeader("user:t0ken"), GuardVerdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    // With a credential the Host does not matter: the daemon may sit behind
    // any name.
    EXPECT_EQ(CheckRequest({"GET", c.authorization, "plant.example"}, AuthKind::kToken, &token),
              c.verdict)
        << c.authorization;
  }
  EXPECT_EQ(CheckRequest({"POST", "Bearer t0ken", "x"}, AuthKind::kToken, &token),
            GuardVerdict::kMethodNotAllowed);
}

TEST(RequestGuard, BasicWantsUserAndPassword) {
  const Credential basic = Credential::FromSecret("scada:pa:ss");
  struct Case {
    std::string authorization;
    GuardVerdict verdict;
  };
  const Case cases[] = {
      {BasicHeader("scada:pa:ss"), GuardVerdict::kAllow},
      {"basic " + BasicHeader("scada:pa:ss").substr(6), GuardVerdict::kAllow},
      {BasicHeader("scada:pa:s"), GuardVerdict::kUnauthorized},
      {BasicHeader("Scada:pa:ss"), GuardVerdict::kUnauthorized},
      {BasicHeader(""), GuardVerdict::kUnauthorized},
      {"Basic !!!not-base64", GuardVerdict::kUnauthorized},
      {"Bearer scada:pa:ss", GuardVerdict::kUnauthorized},
      {"", GuardVerdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequest({"GET", c.authorization, "127.0.0.1"}, AuthKind::kBasic, &basic),
              c.verdict)
        << c.authorization;
  }
}

TEST(RequestGuard, HostHeaderHost) {
  EXPECT_EQ(HostOfHostHeader("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(HostOfHostHeader("[::1]:80"), "::1");
  EXPECT_EQ(HostOfHostHeader("[::1]"), "::1");
  EXPECT_EQ(HostOfHostHeader("localhost"), "localhost");
  EXPECT_EQ(HostOfHostHeader("[::1"), "");
}

TEST(HttpSettings, ListenAddresses) {
  struct Case {
    const char* text;
    const char* host;  // "" when refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9470", "127.0.0.1", 9470},
      {":8080", "", 0},
      {"localhost:0", "127.0.0.1", 0},
      {"[::1]:9470", "::1", 9470},
      {"0.0.0.0:9470", "0.0.0.0", 9470},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:80x", "", 0},
      {"::1:9470", "", 0},
      {"plant.example:9470", "", 0},
      {"[::1]9470", "", 0},
  };
  for (const auto& c : cases) {
    std::string host = "unset";
    std::uint16_t port = 1;
    std::string error;
    const bool ok = *c.host != '\0';
    EXPECT_EQ(ParseListenAddress(c.text, &host, &port, &error), ok) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  EXPECT_EQ(FormatListenAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(FormatListenAddress("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(HttpSettings, WiderThanLoopbackNeedsACredential) {
  struct Case {
    const char* host;
    const char* file;
    AuthKind auth;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "", AuthKind::kNone, true},
      {"::1", "", AuthKind::kNone, true},
      {"0.0.0.0", "", AuthKind::kNone, false},
      {"::", "", AuthKind::kNone, false},
      {"192.0.2.1", "", AuthKind::kNone, false},
      {"0.0.0.0", "/etc/dravikd/token", AuthKind::kToken, true},
      {"0.0.0.0", "/etc/dravikd/basic", AuthKind::kBasic, true},
      {"0.0.0.0", "", AuthKind::kToken, false},
      {"127.0.0.1", "", AuthKind::kBasic, false},
  };
  for (const auto& c : cases) {
    HttpSettings settings;
    settings.host = c.host;
    settings.auth = c.auth;
    settings.credential_file = c.file;
    std::string error;
    EXPECT_EQ(CheckHttpSettings(settings, &error), c.ok) << c.host << ": " << error;
  }
}

// What the headers alone decide, in this order: one Host header, a read-only
// method, the credential (or loopback names), and then no body.
TEST(RequestGuard, TheHeadersDecideBeforeAnyBody) {
  const Credential token = Credential::FromSecret("t0ken");
  struct Case {
    const char* what;
    RequestFacts facts;
    AuthKind auth;
    GuardVerdict verdict;
  };
  const Case cases[] = {
      {"a GET",
       {"GET", "", "127.0.0.1:9470", "127.0.0.1", 1, false},
       AuthKind::kNone,
       GuardVerdict::kAllow},
      {"a body",
       {"GET", "", "127.0.0.1:9470", "127.0.0.1", 1, true},
       AuthKind::kNone,
       GuardVerdict::kBodyRefused},
      {"a body for a foreign host",
       {"GET", "", "evil.example", "evil.example", 1, true},
       AuthKind::kNone,
       GuardVerdict::kMisdirected},
      {"a POST with a body",
       {"POST", "", "127.0.0.1", "127.0.0.1", 1, true},
       AuthKind::kNone,
       GuardVerdict::kMethodNotAllowed},
      {"a body without the token",
       {"GET", "", "127.0.0.1", "127.0.0.1", 1, true},
       AuthKind::kToken,
       GuardVerdict::kUnauthorized},
      {"a body with the token",
       {"GET", "Bearer t0ken", "127.0.0.1", "127.0.0.1", 1, true},
       AuthKind::kToken,
       GuardVerdict::kBodyRefused},
      {"two Host headers",
       {"GET", "", "127.0.0.1", "127.0.0.1", 2, false},
       AuthKind::kNone,
       GuardVerdict::kBadRequest},
      {"two Host headers with the token",
       {"GET", "Bearer t0ken", "a", "a", 2, false},
       AuthKind::kToken,
       GuardVerdict::kBadRequest},
      {"two Host headers in a POST",
       {"POST", "", "127.0.0.1", "127.0.0.1", 2, false},
       AuthKind::kNone,
       GuardVerdict::kBadRequest},
      {"an absolute target for a foreign host",
       {"GET", "", "127.0.0.1", "evil.example", 1, false},
       AuthKind::kNone,
       GuardVerdict::kMisdirected},
      {"an absolute target for loopback",
       {"GET", "", "127.0.0.1", "::1", 1, false},
       AuthKind::kNone,
       GuardVerdict::kAllow},
      {"a foreign Host, a loopback target",
       {"GET", "", "evil.example", "127.0.0.1", 1, false},
       AuthKind::kNone,
       GuardVerdict::kMisdirected},
      {"any host with the token",
       {"GET", "Bearer t0ken", "plant.lan", "plant.lan", 1, false},
       AuthKind::kToken,
       GuardVerdict::kAllow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequest(c.facts, c.auth, c.auth == AuthKind::kNone ? nullptr : &token),
              c.verdict)
        << c.what;
  }
}

// A quarter of the descriptors dravikd keeps for itself, at most 256.
TEST(HttpSettings, TheConnectionCapIsAQuarterOfTheReserve) {
  const std::pair<std::size_t, int> cases[] = {
      {0, 1}, {3, 1}, {4, 1}, {16, 4}, {64, 16}, {256, 64}, {1023, 255}, {1024, 256}, {8192, 256},
  };
  for (const auto& [reserve, cap] : cases) {
    EXPECT_EQ(HttpConnectionCap(reserve), cap) << reserve;
  }
}

}  // namespace
}  // namespace dravik::daemon::http

namespace dravik::daemon::http {
namespace {

// A write: PUT to a point's route, only with the credential (never under
// "none", loopback or not), only as application/json, with a known length
// of at most 4 KiB. Any other request with a body is refused unread.
TEST(RequestGuard, AWriteWantsTheCredentialJsonAndASmallBody) {
  const Credential token = Credential::FromSecret("t0ken");
  struct Case {
    const char* method;
    const char* authorization;
    const char* type;
    long long length;
    AuthKind auth;
    GuardVerdict verdict;
  };
  const Case cases[] = {
      {"PUT", "Bearer t0ken", "application/json", 20, AuthKind::kToken, GuardVerdict::kAllow},
      {"PUT", "Bearer t0ken", "Application/JSON; charset=utf-8", 20, AuthKind::kToken,
       GuardVerdict::kAllow},
      {"PUT", "Bearer t0ken", "application/json", 4096, AuthKind::kToken, GuardVerdict::kAllow},
      {"PUT", "Bearer t0ken", "application/json", 4097, AuthKind::kToken,
       GuardVerdict::kBodyRefused},
      {"PUT", "Bearer t0ken", "application/json", -2, AuthKind::kToken, GuardVerdict::kBodyRefused},
      {"PUT", "Bearer t0ken", "application/json", -1, AuthKind::kToken, GuardVerdict::kBodyRefused},
      {"PUT", "Bearer t0ken", "application/x-www-form-urlencoded", 20, AuthKind::kToken,
       GuardVerdict::kNotJson},
      {"PUT", "Bearer t0ken", "text/plain", 20, AuthKind::kToken, GuardVerdict::kNotJson},
      {"PUT", "Bearer t0ken", "", 20, AuthKind::kToken, GuardVerdict::kNotJson},
      {"PUT", "", "application/json", 20, AuthKind::kToken, GuardVerdict::kUnauthorized},
      {"PUT", "Bearer wrong", "application/json", 20, AuthKind::kToken,
       GuardVerdict::kUnauthorized},
      {"PUT", "", "application/json", 20, AuthKind::kNone, GuardVerdict::kWritesForbidden},
      {"POST", "Bearer t0ken", "application/json", 20, AuthKind::kToken,
       GuardVerdict::kMethodNotAllowed},
      {"GET", "Bearer t0ken", "", 2, AuthKind::kToken, GuardVerdict::kBodyRefused},
      {"GET", "Bearer t0ken", "", 0, AuthKind::kToken, GuardVerdict::kAllow},
  };
  for (const auto& c : cases) {
    RequestFacts facts{c.method, c.authorization, "127.0.0.1"};
    facts.write_route = true;
    facts.content_type = c.type;
    facts.body_length = c.length;
    facts.has_body = c.length > 0 || c.length == -2;
    EXPECT_EQ(CheckRequest(facts, c.auth, c.auth == AuthKind::kNone ? nullptr : &token), c.verdict)
        << c.method << " " << c.type << " " << c.length;
  }
  // Elsewhere a PUT is what it always was.
  RequestFacts elsewhere{"PUT", "Bearer t0ken", "127.0.0.1"};
  elsewhere.content_type = "application/json";
  elsewhere.body_length = 20;
  EXPECT_EQ(CheckRequest(elsewhere, AuthKind::kToken, &token), GuardVerdict::kMethodNotAllowed);
}

TEST(RequestGuard, TheWriteRouteNamesOneDeviceAndOnePoint) {
  std::string device;
  std::string point;
  EXPECT_TRUE(ParseWriteRoute("/api/v1/devices/m%2D1/points/sp", &device, &point));
  EXPECT_EQ(device + " " + point, "m-1 sp");
  for (const char* path :
       {"/api/v1/devices/m1", "/api/v1/devices/m1/points/", "/api/v1/devices//points/sp",
        "/api/v1/devices/m1/points/sp/x", "/api/v1/devices/a/b/points/sp", "/api/v1/state"}) {
    EXPECT_FALSE(ParseWriteRoute(path, &device, &point)) << path;
  }
  EXPECT_EQ(CredentialUser(BasicHeader("scada:pa:ss"), AuthKind::kBasic), "scada");
  EXPECT_EQ(CredentialUser("Bearer t0ken", AuthKind::kToken), "token");
}

}  // namespace
}  // namespace dravik::daemon::http
