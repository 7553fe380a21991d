// The server over real loopback sockets: every endpoint, the read-only rule,
// the credential, the Host check, the live event stream, and what happens
// after a client misbehaves or goes away.
#include "dravikd/http/http_server.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "dravikd/http/http_metrics.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "tests/dravikd_http/fleet_fixture.h"
#include "tests/dravikd_http/raw_http.h"

namespace dravik::daemon::http {
namespace {

using testing::RawRequest;
using testing::RawResponse;

std::string Base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// The fixture in a real FleetState; every snapshot taken is counted, and
// its time is the count, so that live updates can be told apart.
struct CountingFleet {
  CountingFleet() { testing::LoadFleetFixture(state); }
  daemon::FleetState state;
  std::atomic<int> taken{0};
  HttpServer::SnapshotFn Fn() {
    return [this](const daemon::SnapshotOptions& options, const daemon::DeviceFilter& filter) {
      daemon::FleetSnapshot snapshot = state.Snapshot(options, filter);
      snapshot.time = ++taken;
      return snapshot;
    };
  }
};

HttpSettings Loopback() {
  HttpSettings settings;
  settings.enabled = true;
  settings.port = 0;
  settings.update_interval_ms = 100;
  return settings;
}

JsonNode* ParseJson(const std::string& text) {
  JsonParser* parser = json_parser_new();
  GError* error = nullptr;
  JsonNode* root = nullptr;
  if (json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &error) !=
      FALSE) {
    root = json_node_copy(json_parser_get_root(parser));
  } else {
    ADD_FAILURE() << error->message << "\n" << text.substr(0, 200);
    g_error_free(error);
  }
  g_object_unref(parser);
  return root;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(const HttpSettings& settings) {
    std::string error;
    server_ = HttpServer::Start(settings, fleet_.Fn(), "1.0.0", &error);
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_NE(server_->port(), 0);
  }
  RawResponse Get(const std::string& path, const std::string& headers = {}) {
    return RawRequest(server_->port(), "GET", path, headers);
  }
  CountingFleet fleet_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, MetricsInTheExpositionFormat) {
  Start(Loopback());
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
  const RawResponse r = Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
  daemon::SnapshotOptions options;
  options.history = false;
  options.errors = false;
  const daemon::FleetSnapshot expected = fleet_.state.Snapshot(options);
  // The fleet's families, then the HTTP side's: this connection open, none
  // closed or refused.
  HttpMetrics http;
  http.connections = 1;
  http.max_connections = HttpSettings::kMaxConnections;
  EXPECT_EQ(r.body, RenderMetrics(expected, "1.0.0") + RenderHttpMetrics(http));
  EXPECT_NE(r.body.find("dravikd_device_request_failures_total{device=\"pump\",line=\"gw-1\","
                        "status=\"receive timeout\"} 7\n"),
            std::string::npos);
}

TEST_F(HttpServerTest, JsonDocuments) {
  Start(Loopback());
  RawResponse r = Get("/api/v1/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  JsonNode* state = ParseJson(r.body);
  ASSERT_NE(state, nullptr);
  JsonObject* root = json_node_get_object(state);
  JsonArray* devices = json_object_get_array_member(root, "devices");
  ASSERT_EQ(json_array_get_length(devices), 3U);
  JsonObject* pump = json_array_get_object_element(devices, 1);
  EXPECT_STREQ(json_object_get_string_member(pump, "name"), "pump");
  EXPECT_STREQ(json_object_get_string_member(pump, "state"), "backoff");
  EXPECT_STREQ(json_object_get_string_member(pump, "last_status_name"), "receive timeout");
  JsonObject* counters = json_object_get_object_member(pump, "counters");
  EXPECT_EQ(json_object_get_int_member(counters, "failures"), 10);
  EXPECT_EQ(json_object_get_int_member(
                json_object_get_object_member(counters, "failures_by_status"), "receive timeout"),
            7);
  EXPECT_EQ(json_object_get_int_member(
                json_object_get_object_member(counters, "exceptions_by_code"), "2"),
            3);
  JsonArray* errors = json_object_get_array_member(pump, "recent_errors");
  ASSERT_EQ(json_array_get_length(errors), 2U);
  JsonObject* last_error = json_array_get_object_element(errors, 1);
  EXPECT_STREQ(json_object_get_string_member(last_error, "status_name"), "receive timeout");
  EXPECT_STREQ(json_object_get_string_member(last_error, "request"), "x03 0+10");
  // Lines carry their devices' counters together.
  JsonObject* line = json_array_get_object_element(json_object_get_array_member(root, "lines"), 0);
  EXPECT_EQ(json_object_get_int_member(json_object_get_object_member(line, "counters"), "polls"),
            160);
  // An f32 as the float it is; text stays text; a u32 stays a whole number.
  JsonArray* boiler_points =
      json_object_get_array_member(json_array_get_object_element(devices, 0), "points");
  EXPECT_DOUBLE_EQ(
      json_object_get_double_member(json_array_get_object_element(boiler_points, 2), "value"),
      230.2);
  EXPECT_STREQ(
      json_object_get_string_member(json_array_get_object_element(boiler_points, 3), "value"),
      "BOILER-1");
  EXPECT_EQ(json_object_get_int_member(json_array_get_object_element(boiler_points, 4), "value"),
            4000000000);
  // The state carries current values, not the history.
  JsonObject* point =
      json_array_get_object_element(json_object_get_array_member(pump, "points"), 0);
  EXPECT_FALSE(json_object_has_member(point, "history"));
  EXPECT_DOUBLE_EQ(json_object_get_double_member(point, "value"), -3.5e-7);
  json_node_unref(state);

  r = Get("/api/v1/plan");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"lines":[{"name":"gw-1"}]})");

  r = Get("/api/v1/history?device=pump");
  ASSERT_EQ(r.status, 200);
  JsonNode* history = ParseJson(r.body);
  ASSERT_NE(history, nullptr);
  devices = json_object_get_array_member(json_node_get_object(history), "devices");
  ASSERT_EQ(json_array_get_length(devices), 1U);
  point = json_array_get_object_element(
      json_object_get_array_member(json_array_get_object_element(devices, 0), "points"), 0);
  JsonArray* samples = json_object_get_array_member(point, "history");
  ASSERT_EQ(json_array_get_length(samples), 6U);
  EXPECT_DOUBLE_EQ(json_array_get_double_element(json_array_get_array_element(samples, 4), 1),
                   -3.5e-7);
  // The failed read is a gap.
  EXPECT_TRUE(
      JSON_NODE_HOLDS_NULL(json_array_get_element(json_array_get_array_element(samples, 5), 1)));
  json_node_unref(history);

  // A device by its name, escaped in the path as a browser would.
  r = Get("/api/v1/devices/boiler%20%22B1%22");
  ASSERT_EQ(r.status, 200) << r.body;
  JsonNode* device = ParseJson(r.body);
  ASSERT_NE(device, nullptr);
  JsonObject* voltage = json_array_get_object_element(
      json_object_get_array_member(json_node_get_object(device), "points"), 2);
  ASSERT_STREQ(json_object_get_string_member(voltage, "name"), "voltage");
  // The f32's history as the floats they were, like its current value.
  samples = json_object_get_array_member(voltage, "history");
  ASSERT_EQ(json_array_get_length(samples), 5U);
  EXPECT_DOUBLE_EQ(json_array_get_double_element(json_array_get_array_element(samples, 4), 1),
                   230.2);
  EXPECT_DOUBLE_EQ(json_object_get_double_member(voltage, "value"), 230.2);
  json_node_unref(device);
  EXPECT_EQ(Get("/api/v1/devices/nobody").status, 404);
  EXPECT_EQ(Get("/api/v2/state").status, 404);
}

// The device histograms on /metrics only when the setting asks; the lines'
// always.
TEST_F(HttpServerTest, DeviceHistogramsOnlyWhenAsked) {
  for (const bool asked : {false, true}) {
    HttpSettings settings = Loopback();
    settings.device_latency_histograms = asked;
    Start(settings);
    const RawResponse r = Get("/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("# TYPE dravikd_device_exchange_duration_seconds histogram\n") !=
                  std::string::npos,
              asked);
    EXPECT_EQ(r.body.find("dravikd_device_exchange_duration_seconds_bucket{device=\"pump\"") !=
                  std::string::npos,
              asked);
    EXPECT_NE(r.body.find("dravikd_line_exchange_duration_seconds_count{line=\"gw-1\"}"),
              std::string::npos);
    EXPECT_NE(r.body.find("dravikd_device_polls_total{device=\"pump\""), std::string::npos);
    server_.reset();
  }
}

// Compressed when the client asks, and the same page once unpacked; as it
// is otherwise, and small answers always.
TEST_F(HttpServerTest, AnswersInGzipWhenAsked) {
  Start(Loopback());
  const RawResponse plain = Get("/metrics");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0U);
  EXPECT_EQ(plain.headers.at("vary"), "Accept-Encoding");
  const RawResponse packed = Get("/metrics", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers.at("content-encoding"), "gzip");
  EXPECT_LT(packed.body.size(), plain.body.size() / 3);
  GZlibDecompressor* d = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* raw = g_memory_input_stream_new_from_data(
      packed.body.data(), static_cast<gssize>(packed.body.size()), nullptr);
  GInputStream* in = g_converter_input_stream_new(raw, G_CONVERTER(d));
  std::string unpacked;
  char chunk[4096];
  gssize n = 0;
  while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
    unpacked.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  g_object_unref(raw);
  g_object_unref(d);
  EXPECT_EQ(unpacked, plain.body);
  const RawResponse refused = Get("/metrics", "Accept-Encoding: gzip;q=0, identity\r\n");
  EXPECT_EQ(refused.headers.count("content-encoding"), 0U);
  EXPECT_EQ(refused.body, plain.body);
  const RawResponse small = Get("/api/v1/plan", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(small.headers.count("content-encoding"), 0U);
  EXPECT_EQ(small.body, R"({"lines":[{"name":"gw-1"}]})");
}

std::string DeviceNames(JsonObject* root) {
  std::string out;
  JsonArray* devices = json_object_get_array_member(root, "devices");
  for (guint i = 0; i < json_array_get_length(devices); ++i) {
    out += std::string(out.empty() ? "" : ",") +
           json_object_get_string_member(json_array_get_object_element(devices, i), "name");
  }
  return out;
}

struct StateCase {
  const char* query;
  int status;
  const char* devices;  // names, comma separated; for the errors, part of the reason
  std::int64_t total;
  const char* next;  // "" for null
};

// Every query, good and bad, then the whole document as it always was: the
// same bytes as the renderer gives for the same snapshot.
TEST_F(HttpServerTest, TheStateDocumentFilteredAndPaged) {
  const StateCase cases[] = {
      {"?device=pump", 200, "pump", 1, ""},
      {"?device=boiler%20%22B1%22", 200, "boiler \"B1\"", 1, ""},
      {"?line=gw-1", 200, "boiler \"B1\",pump", 2, ""},
      {"?line=serial-A", 200, "meter", 1, ""},
      {"?failing=1", 200, "pump", 1, ""},
      {"?failing=0", 200, "boiler \"B1\",pump,meter", 3, ""},
      {"?line=gw-1&failing=1", 200, "pump", 1, ""},
      {"?device=boiler%20%22B1%22&failing=1", 200, "", 0, ""},
      {"?limit=1", 200, "boiler \"B1\"", 3, "/api/v1/state?limit=1&offset=1"},
      {"?limit=1&offset=1", 200, "pump", 3, "/api/v1/state?limit=1&offset=2"},
      {"?limit=1&offset=2", 200, "meter", 3, ""},
      {"?offset=1&limit=2", 200, "pump,meter", 3, ""},
      {"?line=gw-1&limit=1", 200, "boiler \"B1\"", 2, "/api/v1/state?line=gw-1&limit=1&offset=1"},
      {"?offset=3", 200, "", 3, ""},
      {"?offset=40", 200, "", 3, ""},
      {"?limit=0", 200, "", 3, ""},
      {"?device=nope", 404, "no such device: nope", 0, ""},
      {"?line=nope&failing=1", 404, "no such line: nope", 0, ""},
      {"?device=", 400, "device= needs a device's name", 0, ""},
      {"?failing=yes", 400, "failing= takes 1", 0, ""},
      {"?limit=1001", 400, "from 0 to 1000", 0, ""},
      {"?offset=-1", 400, "offset= takes", 0, ""},
      {"?colour=red", 400, "unknown query parameter", 0, ""},
      {"?limit=1&limit=2", 400, "given twice", 0, ""},
      {"?device=%00", 400, "not well formed", 0, ""},
  };
  Start(Loopback());
  for (const auto& c : cases) {
    const RawResponse r = Get(std::string("/api/v1/state") + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8") << c.query;
      EXPECT_NE(r.body.find(c.devices), std::string::npos) << c.query << ": " << r.body;
    } else {
      JsonNode* node = ParseJson(r.body);
      ASSERT_NE(node, nullptr) << c.query;
      JsonObject* root = json_node_get_object(node);
      EXPECT_EQ(DeviceNames(root), c.devices) << c.query;
      EXPECT_FALSE(json_object_has_member(root, "lines")) << c.query;
      EXPECT_TRUE(json_object_has_member(root, "process")) << c.query;
      JsonObject* page = json_object_get_object_member(root, "page");
      ASSERT_NE(page, nullptr) << c.query;
      EXPECT_EQ(json_object_get_int_member(page, "total"), c.total) << c.query;
      JsonNode* next = json_object_get_member(page, "next");
      EXPECT_EQ(JSON_NODE_HOLDS_NULL(next) ? "" : json_node_get_string(next), std::string(c.next))
          << c.query;
      json_node_unref(node);
    }
    // The next request, without a query: the whole document, unchanged.
    const RawResponse whole = Get("/api/v1/state");
    ASSERT_EQ(whole.status, 200) << c.query;
    daemon::SnapshotOptions options;
    options.history = false;  // points and recent errors, as the page reads them
    daemon::FleetSnapshot expected = fleet_.state.Snapshot(options);
    expected.time = fleet_.taken.load();
    EXPECT_EQ(whole.body, RenderState(expected, "1.0.0")) << c.query;
  }
}

// Following "next" from the first page visits every device once, in order.
TEST_F(HttpServerTest, TheNextLinksWalkEveryDeviceOnce) {
  Start(Loopback());
  for (const char* first : {"/api/v1/state?limit=1", "/api/v1/state?limit=2"}) {
    std::string path = first;
    std::string names;
    for (int pages = 0; !path.empty() && pages < 10; ++pages) {
      const RawResponse r = Get(path);
      ASSERT_EQ(r.status, 200) << path;
      JsonNode* node = ParseJson(r.body);
      ASSERT_NE(node, nullptr);
      JsonObject* root = json_node_get_object(node);
      const std::string here = DeviceNames(root);
      names += (names.empty() || here.empty() ? "" : ",") + here;
      JsonNode* next = json_object_get_member(json_object_get_object_member(root, "page"), "next");
      path = JSON_NODE_HOLDS_NULL(next) ? "" : json_node_get_string(next);
      json_node_unref(node);
    }
    EXPECT_EQ(names, "boiler \"B1\",pump,meter") << first;
  }
}

TEST_F(HttpServerTest, ThePageAndItsFilesComeFromTheDaemon) {
  Start(Loopback());
  RawResponse r = Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.headers.at("content-security-policy").find("default-src 'self'"), std::string::npos);
  EXPECT_NE(r.body.find("/static/chart.min.js"), std::string::npos);
  const struct {
    const char* path;
    const char* type;
    const char* contains;
  } files[] = {{"/static/page.js", "text/javascript; charset=utf-8", "EventSource"},
               {"/static/page.css", "text/css; charset=utf-8", "@media"},
               {"/static/chart.min.js", "text/javascript; charset=utf-8", "Chart"},
               {"/favicon.ico", "image/svg+xml", "<svg"}};
  for (const auto& f : files) {
    r = Get(f.path);
    ASSERT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.headers.at("content-type"), f.type) << f.path;
    EXPECT_NE(r.body.find(f.contains), std::string::npos) << f.path;
  }
  EXPECT_EQ(Get("/static/nothing.js").status, 404);
  EXPECT_EQ(Get("/static/../page.js").status, 404);
  EXPECT_EQ(Get("/static/%2e%2e/page.js").status, 404);
}

TEST_F(HttpServerTest, ReadOnly) {
  Start(Loopback());
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    RawResponse r = RawRequest(server_->port(), method, "/api/v1/state", "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers["allow"], "GET, HEAD") << method;
  }
  // HEAD: the headers without the body.
  const RawResponse head = RawRequest(server_->port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // And the next request is served as usual.
  EXPECT_EQ(Get("/metrics").status, 200);
}

TEST_F(HttpServerTest, OnlyLoopbackHostNamesWithoutACredential) {
  Start(Loopback());
  EXPECT_EQ(Get("/metrics", "Host: localhost\r\n").status, 200);
  EXPECT_EQ(Get("/metrics", "Host: [::1]:9470\r\n").status, 200);
  const RawResponse r = Get("/api/v1/state", "Host: rebound.example:9470\r\n");
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body.find("devices"), std::string::npos);
  EXPECT_EQ(Get("/metrics").status, 200);
}

class HttpAuthTest : public HttpServerTest {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("dravikd-http-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    server_.reset();
    g_remove((dir_ + "/secret").c_str());
    g_rmdir(dir_.c_str());
  }
  std::string Secret(const std::string& contents, mode_t mode = 0600) {
    std::string path = dir_ + "/secret";
    std::ofstream(path) << contents << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(HttpAuthTest, TokenRefusedWithoutIt) {
  HttpSettings settings = Loopback();
  settings.auth = AuthKind::kToken;
  settings.credential_file = Secret("f1eet-t0ken");
  Start(settings);
  for (const char* path : {"/", "/metrics", "/api/v1/state", "/api/v1/events", "/static/page.js"}) {
    RawResponse r = Get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer realm=\"dravikd\"") << path;
    EXPECT_EQ(r.body.find("dravikd_"), std::string::npos) << path;
  }
  EXPECT_EQ(Get("/metrics", "Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(Get("/metrics", "Authorization: Bearer f1eet-t0ke\r\n").status, 401);
  const RawResponse ok = Get("/metrics", "Authorization: Bearer f1eet-t0ken\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("dravikd_up 1"), std::string::npos);
  // With a credential any Host is fine (a proxy or a name in front).
  EXPECT_EQ(Get("/metrics", "Host: plant.example\r\nAuthorization: Bearer f1eet-t0ken\r\n").status,
            200);
  // A refusal leaves the server serving.
  EXPECT_EQ(Get("/metrics", "Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(Get("/api/v1/state", "Authorization: Bearer f1eet-t0ken\r\n").status, 200);
}

TEST_F(HttpAuthTest, BasicRefusedWithoutIt) {
  HttpSettings settings = Loopback();
  settings.auth = AuthKind::kBasic;
  settings.credential_file = Secret("operator:pl4nt");
  Start(settings);
  RawResponse r = Get("/");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"dravikd\", charset=\"UTF-8\"");
  EXPECT_EQ(Get("/", "Authorization: Basic " + Base64("operator:wrong") + "\r\n").status, 401);
  EXPECT_EQ(Get("/", "Authorization: Bearer operator:pl4nt\r\n").status, 401);
  r = Get("/", "Authorization: Basic " + Base64("operator:pl4nt") + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<table"), std::string::npos);
}

TEST_F(HttpAuthTest, StartRefusedForUnsafeSettings) {
  std::string error;
  HttpSettings wide = Loopback();
  wide.host = "0.0.0.0";
  EXPECT_EQ(HttpServer::Start(wide, fleet_.Fn(), "1.0.0", &error), nullptr);
  EXPECT_NE(error.find("needs token or basic authentication"), std::string::npos) << error;

  HttpSettings readable = Loopback();
  readable.auth = AuthKind::kToken;
  readable.credential_file = Secret("t0ken", 0644);
  EXPECT_EQ(HttpServer::Start(readable, fleet_.Fn(), "1.0.0", &error), nullptr);
  EXPECT_NE(error.find("0644"), std::string::npos) << error;
  EXPECT_EQ(error.find("t0ken"), std::string::npos) << error;

  Start(Loopback());
  HttpSettings taken = Loopback();
  taken.port = server_->port();
  EXPECT_EQ(HttpServer::Start(taken, fleet_.Fn(), "1.0.0", &error), nullptr);
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())),
            std::string::npos)
      << error;
  // The first server is unharmed.
  EXPECT_EQ(Get("/metrics").status, 200);
}

TEST_F(HttpServerTest, EventsArriveLiveAndStopWithTheClient) {
  Start(Loopback());
  // The first event comes at once, then one every update interval (100 ms),
  // each from a fresh snapshot.
  const RawResponse r =
      RawRequest(server_->port(), "GET", "/api/v1/events", {}, 10000, "event: state", 3);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(r.headers.at("transfer-encoding"), "chunked");
  std::set<std::string> times;
  for (std::size_t at = r.body.find("{\"time\":"); at != std::string::npos;
       at = r.body.find("{\"time\":", at + 1)) {
    times.insert(r.body.substr(at, r.body.find(',', at) - at));
  }
  EXPECT_GE(times.size(), 3U) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("\"pump\""), std::string::npos);

  // The client is gone: the server notices, keeps serving and stops pushing.
  EXPECT_EQ(Get("/metrics").status, 200);
  const int before = fleet_.taken.load();
  g_usleep(500000);
  EXPECT_LE(fleet_.taken.load() - before, 1) << "snapshots taken for a client that left";
}

// Connections come and go for as long as dravikd runs: none may keep its
// descriptor, whether the server closed it or the client did while it was
// kept alive (libsoup 3.2's own listener lost those).
TEST_F(HttpServerTest, ClosedConnectionsGiveTheirDescriptorsBack) {
  Start(Loopback());
  ASSERT_EQ(testing::KeptAliveGet(server_->port(), "/api/v1"), 200);
  const int baseline = testing::OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(testing::KeptAliveGet(server_->port(), "/api/v1"), 200) << i;
    ASSERT_EQ(Get("/api/v1").status, 200) << i;
  }
  int open = 0;
  for (int wait = 0; wait < 100; ++wait) {
    open = testing::OpenDescriptors();
    if (open <= baseline) {
      break;
    }
    g_usleep(20000);
  }
  EXPECT_LE(open, baseline) << "descriptors kept by closed connections";
}

// This process's resident memory, KiB (the server runs in it).
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// Every request is judged when its headers are in: a body is never waited
// for nor read (libsoup would have kept all 4 GB in memory first), and the
// request forms a loopback check could be fooled by are refused. Each row is
// followed by a normal request.
TEST_F(HttpServerTest, HostileRequestsAreAnsweredFromTheirHeaders) {
  Start(Loopback());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"a 4 GB body", "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 4000000000\r\n\r\n",
       413, "Content Too Large"},
      // The client sees the answer, not a reset, though it sent on.
      {"a 4 GB body, its first 256 KiB sent along",
       "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 4000000000\r\n\r\n" +
           std::string(std::size_t{256} * 1024, 'x'),
       413, "Content Too Large"},
      {"a 4 GB body for a foreign host",
       "GET /metrics HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 4000000000\r\n\r\n", 421,
       "Misdirected Request"},
      {"a chunked body", "GET /metrics HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       413, "Content Too Large"},
      {"a POST with a body", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nab",
       405, "Method Not Allowed"},
      {"an empty body", "GET /api/v1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 200, "OK"},
      {"two Host headers", "GET /metrics HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400,
       "Bad Request"},
      {"a foreign host", "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421,
       "Misdirected Request"},
      {"an absolute target naming a foreign host",
       "GET http://evil.example/metrics HTTP/1.1\r\n" + host + "\r\n", 421, "Misdirected Request"},
      {"an absolute target naming this daemon",
       "GET http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1 HTTP/1.1\r\n" + host +
           "\r\n",
       200, "OK"},
      {"a history query holding NUL", "GET /api/v1/history?device=%00 HTTP/1.1\r\n" + host + "\r\n",
       400, "Bad Request"},
      {"a history query badly escaped",
       "GET /api/v1/history?device=%zz HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"a history query for one device",
       "GET /api/v1/history?device=pump HTTP/1.1\r\n" + host + "\r\n", 200, "OK"},
  };
  for (const auto& c : cases) {
    // Connection: close is not sent: a refused body must end the
    // connection by itself, without waiting for the body.
    const RawResponse r = testing::RawExchange(server_->port(), c.request, 5000);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_EQ(Get("/api/v1").status, 200) << "after " << c.what;
  }
  // The query for one device answers that device alone.
  const RawResponse one = Get("/api/v1/history?device=pump");
  EXPECT_NE(one.body.find("\"pump\""), std::string::npos);
  EXPECT_EQ(one.body.find("\"meter\""), std::string::npos) << one.body.substr(0, 300);
  EXPECT_EQ(server_->counters().bodies_refused, 5U);
  EXPECT_NE(Get("/metrics").body.find("\ndravikd_http_bodies_refused_total 5\n"),
            std::string::npos);
}

// A client that sends its 4 GB body anyway: the connection is ended after at
// most a few megabytes, and memory does not grow with what was sent.
TEST_F(HttpServerTest, AStreamedBodyIsCutOffUnread) {
  Start(Loopback());
  const long before = ResidentKib();
  const int fd = testing::OpenIdleConnection(server_->port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000000\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk(65536, 'x');
  std::size_t sent = 0;
  constexpr std::size_t kAtMost = std::size_t{256} << 20;
  const gint64 give_up = g_get_monotonic_time() + 20'000'000;
  while (sent < kAtMost && g_get_monotonic_time() < give_up) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      g_usleep(1000);
      continue;
    }
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
  EXPECT_LT(sent, std::size_t{64} << 20) << "the server kept reading the body";
  EXPECT_LT(ResidentKib() - before, 32 * 1024) << "KiB more resident after the body";
  EXPECT_EQ(Get("/metrics").status, 200);
}

// Each wait has its bound: the headers of a request, however slowly they
// trickle in.
TEST_F(HttpServerTest, ConnectionsThatOverstayAreClosed) {
  HttpSettings settings = Loopback();
  settings.header_timeout_ms = 300;
  settings.keep_alive_timeout_ms = 600;
  Start(settings);
  const std::uint16_t port = server_->port();
  // Silent from the start.
  const int silent = testing::OpenIdleConnection(port);
  ASSERT_GE(silent, 0);
  // A byte of headers every 100 ms: never complete.
  const int trickle = testing::OpenIdleConnection(port);
  ASSERT_GE(trickle, 0);
  const gint64 start = g_get_monotonic_time();
  const std::string slow = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  bool cut = false;
  for (std::size_t i = 0; i < 60 && !cut; ++i) {
    cut = send(trickle, slow.data() + i % slow.size(), 1, MSG_NOSIGNAL) != 1 ||
          testing::ClosedByPeer(trickle, 100);
  }
  EXPECT_TRUE(cut) << "a request trickling in for 6 s was not cut off";
  EXPECT_GE(g_get_monotonic_time() - start, 250'000) << "cut off before its bound";
  EXPECT_TRUE(testing::ClosedByPeer(silent, 3000));
  close(silent);
  close(trickle);
  // An answered request: libsoup 3.2 keeps no connection alive when the
  // listener is not its own, so the connection ends with the answer.
  const int answered = testing::OpenIdleConnection(port);
  bool closed = false;
  const RawResponse r = testing::SendAndRead(
      answered, "GET /api/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5000, &closed);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(closed);
  close(answered);
  EXPECT_GE(server_->counters().timed_out, 2U);
  EXPECT_EQ(Get("/api/v1").status, 200);
}

// At the cap the connection idle longest makes room for the newest, so
// idle or half-sent connections cannot shut anyone out; the others stay.
TEST_F(HttpServerTest, AtTheCapTheIdlestConnectionMakesRoom) {
  HttpSettings settings = Loopback();
  settings.max_connections = 8;
  Start(settings);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    const int fd = testing::OpenIdleConnection(server_->port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    g_usleep(2000);  // an order of idleness
  }
  EXPECT_EQ(RawRequest(server_->port(), "GET", "/api/v1", {}, 3000).status, 200)
      << "a connection at the cap was not served";
  EXPECT_TRUE(testing::ClosedByPeer(idle.front(), 3000)) << "the idlest connection stayed";
  EXPECT_FALSE(testing::ClosedByPeer(idle.back(), 200)) << "a newer idle connection was closed";
  // A client that opens connections without end: the server's descriptors
  // stay within the cap.
  const int baseline = testing::OpenDescriptors();
  std::vector<int> flood;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::OpenIdleConnection(server_->port());
    if (fd >= 0) {
      flood.push_back(fd);
    }
  }
  EXPECT_EQ(Get("/api/v1").status, 200);
  // This process holds the clients' 100 ends; the server, its 8 and a few
  // being closed.
  EXPECT_LE(testing::OpenDescriptors() - baseline, 100 + 8 + 4);
  for (const int fd : idle) {
    close(fd);
  }
  for (const int fd : flood) {
    close(fd);
  }
  EXPECT_GE(server_->counters().evicted, 100U);
  EXPECT_EQ(Get("/api/v1").status, 200);
}

// Out of descriptors, accepting fails: the connection idle longest gives its
// descriptor back to the newcomer; with none to give, the server waits
// before trying again (not a busy loop) and says so at most once a second;
// once descriptors are back, the waiting client is served.
std::atomic<int> g_accept_messages{0};

TEST_F(HttpServerTest, AcceptsOutOfDescriptorsBackOffAndLogRarely) {
  Start(Loopback());
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
        for (gsize i = 0; i < n; ++i) {
          if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 &&
              std::strstr(static_cast<const char*>(fields[i].value), "cannot accept") != nullptr) {
            ++g_accept_messages;
          }
        }
        return g_log_writer_standard_streams(level, fields, n, nullptr);
      },
      nullptr, nullptr);
  // An idle connection, and two client sockets made before the
  // descriptors run out (connecting takes none).
  const int idle = testing::OpenIdleConnection(server_->port());
  ASSERT_GE(idle, 0);
  const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  g_usleep(100000);  // the idle connection accepted
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(testing::OpenDescriptors()) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  const auto fill = [&filler] {
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
      filler.push_back(fd);
    }
  };
  fill();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /api/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The idle connection gives its descriptor back to the newcomer.
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(testing::ClosedByPeer(idle, 3000)) << "the idle connection kept its descriptor";
  bool closed = false;
  EXPECT_EQ(testing::SendAndRead(first, request, 3000, &closed).status, 200)
      << "out of descriptors, the newcomer was not served in the idle one's place";
  close(first);
  close(idle);
  fill();  // what the two gave back
  // Nothing left to give back: accepting waits, longer each time.
  const std::uint64_t failures_before = server_->counters().accept_failures;
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  g_usleep(2'500'000);
  const std::uint64_t failures = server_->counters().accept_failures - failures_before;
  for (const int fd : filler) {
    close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(failures, 2U);
  EXPECT_LE(failures, 30U) << "accepts retried without a pause";
  EXPECT_GE(g_accept_messages.load(), 1);
  EXPECT_LE(g_accept_messages.load(), 5) << "more than one message a second";
  const RawResponse r = testing::SendAndRead(second, request, 5000, &closed);
  EXPECT_EQ(r.status, 200) << "the waiting client was not served once descriptors were back";
  close(second);
}

// A live page that never reads its events: the events queue on it only up
// to their bound, then its connection is closed; memory stays flat.
TEST_F(HttpServerTest, ALivePageThatDoesNotReadIsClosed) {
  HttpSettings settings = Loopback();  // an event every 100 ms
  settings.send_buffer_bytes = 16 * 1024;
  Start(settings);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const long before = ResidentKib();
  // Nothing read: the server's queue fills, then the bound closes it.
  const std::uint64_t closed_before = server_->counters().timed_out;
  for (int i = 0; i < 300 && server_->counters().timed_out == closed_before; ++i) {
    g_usleep(100000);
  }
  EXPECT_GT(server_->counters().timed_out, closed_before) << "a page not reading kept its stream";
  EXPECT_LT(ResidentKib() - before, 32 * 1024);
  EXPECT_TRUE(testing::ClosedByPeer(fd, 5000));
  close(fd);
  EXPECT_EQ(Get("/api/v1").status, 200);
}

TEST_F(HttpServerTest, StopsWithALivePageOpen) {
  Start(Loopback());
  const std::uint16_t port = server_->port();
  std::thread page(
      [port] { RawRequest(port, "GET", "/api/v1/events", {}, 10000, "never appears", 1); });
  // Wait until the page has its first event, then stop the server under it.
  for (int i = 0; i < 100 && fleet_.taken.load() < 2; ++i) {
    g_usleep(20000);
  }
  server_.reset();
  page.join();
  EXPECT_FALSE(testing::PortOpen(port));
}

}  // namespace
}  // namespace dravik::daemon::http
