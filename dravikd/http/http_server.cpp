#include "dravikd/http/http_server.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "dravikd/http/cluster_view.h"
#include "dravikd/http/credential.h"
#include "dravikd/http/exposition_writer.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "dravikd/http/page_assets.h"
#include "dravikd/http/request_guard.h"

namespace dravik::dravikd::http {
namespace {

// At most this many live pages at once; more get 503.
constexpr std::size_t kMaxEventClients = 64;
// At most this many connections at once; more are closed at once. The
// descriptors are the pollers' too: the HTTP side must not use them up.
constexpr int kMaxConnections = 256;

constexpr const char* kJsonType = "application/json";
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void SetText(SoupServerMessage* msg, guint status, const char* type, std::string body) {
  soup_server_message_set_status(msg, status, nullptr);
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  SoupMessageBody* response = soup_server_message_get_response_body(msg);
  soup_message_body_truncate(response);
  soup_message_body_append_bytes(response, bytes);
  g_bytes_unref(bytes);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg), type,
                                        nullptr);
}

void SetError(SoupServerMessage* msg, guint status, const char* what) {
  SetText(msg, status, "text/plain; charset=utf-8", std::string(what) + "\n");
}

daemon::SnapshotOptions Options(bool points, bool history, bool errors) {
  daemon::SnapshotOptions options;
  options.points = points;
  options.history = history;
  options.errors = errors;
  return options;
}

std::string Unescape(const char* text) {
  gchar* plain = g_uri_unescape_string(text, nullptr);
  std::string out = plain != nullptr ? plain : "";
  g_free(plain);
  return out;
}

}  // namespace

struct HttpServer::Impl {
  HttpSettings settings;
  SnapshotFn snapshot;
  std::string version;
  std::optional<Credential> credential;

  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocketService* service = nullptr;
  std::uint16_t bound_port = 0;
  std::set<SoupServerMessage*> event_clients;  // touched on the server's thread only
  gint64 next_push_us = 0;                     // monotonic; pushes wait until then
  int connections = 0;                         // open now

  ~Impl() {
    if (loop != nullptr) {
      g_main_loop_unref(loop);
    }
    if (context != nullptr) {
      g_main_context_unref(context);
    }
  }

  void Run(std::promise<std::string>& started);
  bool Listen(std::string* error);
  void Accept(GSocketConnection* connection);
  void Handle(SoupServerMessage* msg, const char* path, GHashTable* query);
  void Serve(SoupServerMessage* msg, std::string_view path, GHashTable* query);
  void ServeAsset(SoupServerMessage* msg, std::string_view name);
  void StartEvents(SoupServerMessage* msg);
  void PushEvents();
  // What the page's tables need: no history.
  [[nodiscard]] daemon::FleetSnapshot StateSnapshot() const {
    return snapshot(Options(true, false, true));
  }
};

// The listener is GIO's, and each accepted connection goes to libsoup with
// soup_server_accept_iostream: libsoup 3.2's own listener (Debian 12's) keeps
// a reference to every socket it accepts, so each connection lost a few
// hundred bytes, and one that the client closed while idle kept its
// descriptor until the server stopped.
bool HttpServer::Impl::Listen(std::string* error) {
  GInetAddress* address = g_inet_address_new_from_string(settings.host.c_str());
  if (address == nullptr) {
    *error = "cannot listen on " + settings.host + ": not an IP address";
    return false;
  }
  GSocketAddress* socket_address = g_inet_socket_address_new(address, settings.port);
  g_object_unref(address);
  service = g_socket_service_new();
  // A burst of connections (a dashboard opening many panels) waits in the
  // queue instead of retrying after a second.
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), 128);
  GSocketAddress* bound = nullptr;
  GError* failure = nullptr;
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), socket_address,
                                                    G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                    nullptr, &bound, &failure);
  g_object_unref(socket_address);
  if (ok == FALSE) {
    *error = "cannot listen on " + FormatListenAddress(settings.host, settings.port) + ": " +
             (failure != nullptr ? failure->message : "unknown error");
    g_clear_error(&failure);
    return false;
  }
  bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_signal_connect(service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*,
                                  gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->Accept(connection);
                     return TRUE;
                   }),
                   this);
  g_socket_service_start(service);
  return true;
}

void HttpServer::Impl::Accept(GSocketConnection* connection) {
  if (connections >= kMaxConnections) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return;
  }
  ++connections;
  g_object_weak_ref(
      G_OBJECT(connection),
      [](gpointer self, GObject*) { --static_cast<Impl*>(self)->connections; }, this);
  g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, TRUE,
                      nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  GError* failure = nullptr;
  if (local == nullptr || remote == nullptr ||
      soup_server_accept_iostream(server, G_IO_STREAM(connection), local, remote, &failure) ==
          FALSE) {
    g_clear_error(&failure);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }
  g_clear_object(&local);
  g_clear_object(&remote);
}

void HttpServer::Impl::Run(std::promise<std::string>& started) {
  g_main_context_push_thread_default(context);
  server = soup_server_new("server-header", "dravikd", nullptr);
  std::string error;
  if (!Listen(&error)) {
    g_object_unref(server);
    server = nullptr;
    g_clear_object(&service);
    g_main_context_pop_thread_default(context);
    started.set_value(error);
    return;
  }
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        static_cast<Impl*>(self)->Handle(msg, path, query);
      },
      this, nullptr);
  GSource* tick = g_timeout_source_new(static_cast<guint>(settings.update_interval_ms));
  g_source_set_callback(
      tick,
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->PushEvents();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(tick, context);
  started.set_value({});

  g_main_loop_run(loop);

  g_source_destroy(tick);
  g_source_unref(tick);
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  soup_server_disconnect(server);
  // Let the closed connections finish their messages before the server goes.
  while (g_main_context_iteration(context, FALSE) != FALSE) {
  }
  g_object_unref(server);
  server = nullptr;
  g_clear_object(&service);
  event_clients.clear();
  g_main_context_pop_thread_default(context);
}

void HttpServer::Impl::Handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* authorization = soup_message_headers_get_one(request, "Authorization");
  const char* host = soup_message_headers_get_one(request, "Host");
  const RequestFacts facts{soup_server_message_get_method(msg),
                           authorization != nullptr ? authorization : "",
                           host != nullptr ? host : ""};
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(response, "Referrer-Policy", "no-referrer");
  switch (CheckRequest(facts, settings.auth, credential ? &*credential : nullptr)) {
    case GuardVerdict::kAllow:
      Serve(msg, path, query);
      return;
    case GuardVerdict::kMethodNotAllowed:
      soup_message_headers_replace(response, "Allow", "GET, HEAD");
      SetError(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only");
      return;
    case GuardVerdict::kUnauthorized:
      soup_message_headers_replace(response, "WWW-Authenticate", Challenge(settings.auth));
      SetError(msg, SOUP_STATUS_UNAUTHORIZED, "authentication required");
      return;
    case GuardVerdict::kMisdirected:
      SetError(msg, SOUP_STATUS_MISDIRECTED_REQUEST,
               "this daemon answers only to a loopback host name");
      return;
  }
}

void HttpServer::Impl::Serve(SoupServerMessage* msg, std::string_view path, GHashTable* query) {
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  if (path == "/" || path == "/index.html") {
    soup_message_headers_replace(response, "Content-Security-Policy", kPagePolicy);
    soup_message_headers_replace(response, "Cache-Control", "no-cache");
    // The fleet as it is now comes with the page; the stream then updates it.
    std::string page = IndexPage(RenderState(StateSnapshot(), version));
    if (page.empty()) {
      SetError(msg, SOUP_STATUS_NOT_FOUND, "not found");
    } else {
      SetText(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", std::move(page));
    }
    return;
  }
  if (path.starts_with("/static/")) {
    soup_message_headers_replace(response, "Cache-Control", "no-cache");
    ServeAsset(msg, path.substr(std::strlen("/static/")));
    return;
  }
  if (path == "/favicon.ico") {
    ServeAsset(msg, "favicon.svg");
    return;
  }
  soup_message_headers_replace(response, "Cache-Control", "no-store");
  if (path == "/api/v1/events") {
    StartEvents(msg);
    return;
  }
  if (path == "/metrics") {
    SetText(msg, SOUP_STATUS_OK, kExpositionContentType,
            RenderMetrics(snapshot(Options(true, false, false)), version));
  } else if (path == "/api/v1/plan") {
    const auto plan = snapshot(Options(false, false, false)).plan_json;
    SetText(msg, SOUP_STATUS_OK, kJsonType, plan ? *plan : "null");
  } else if (path == "/api/v1/cluster") {
    SetText(msg, SOUP_STATUS_OK, kJsonType,
            RenderCluster(snapshot(Options(false, false, false)).process.cluster));
  } else if (path == "/api/v1/state") {
    SetText(msg, SOUP_STATUS_OK, kJsonType, RenderState(StateSnapshot(), version));
  } else if (path == "/api/v1/history") {
    const char* device =
        query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "device")) : nullptr;
    daemon::SnapshotOptions options = Options(true, true, false);
    options.device = device != nullptr ? device : "";
    SetText(msg, SOUP_STATUS_OK, kJsonType, RenderHistory(snapshot(options)));
  } else if (path.starts_with("/api/v1/devices/")) {
    daemon::SnapshotOptions options;
    options.device = Unescape(std::string(path.substr(16)).c_str());
    std::string body = options.device.empty() ? std::string() : RenderDevice(snapshot(options));
    if (body.empty()) {
      SetError(msg, SOUP_STATUS_NOT_FOUND, "no such device");
    } else {
      SetText(msg, SOUP_STATUS_OK, kJsonType, std::move(body));
    }
  } else if (path == "/api/v1" || path == "/api/v1/") {
    SetText(msg, SOUP_STATUS_OK, kJsonType,
            R"({"endpoints":["/api/v1/plan","/api/v1/state","/api/v1/history","/api/v1/cluster",)"
            R"("/api/v1/devices/NAME","/api/v1/events","/metrics"]})");
  } else {
    SetError(msg, SOUP_STATUS_NOT_FOUND, "not found");
  }
}

void HttpServer::Impl::ServeAsset(SoupServerMessage* msg, std::string_view name) {
  const Asset asset = LookupAsset(name);
  if (asset.bytes == nullptr) {
    SetError(msg, SOUP_STATUS_NOT_FOUND, "not found");
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg),
                                        asset.content_type, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), asset.bytes);
  g_bytes_unref(asset.bytes);
}

// Server-sent events: the state document at once, then every update
// interval, until the client goes away.
void HttpServer::Impl::StartEvents(SoupServerMessage* msg) {
  if (event_clients.size() >= kMaxEventClients) {
    SetError(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many live pages open");
    return;
  }
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(response, "text/event-stream", nullptr);
  if (std::strcmp(soup_server_message_get_method(msg), "HEAD") == 0) {
    return;
  }
  soup_message_headers_set_encoding(response, SOUP_ENCODING_CHUNKED);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  const std::string first =
      "retry: 2000\nevent: state\ndata: " + RenderState(StateSnapshot(), version) + "\n\n";
  soup_message_body_append(body, SOUP_MEMORY_COPY, first.data(), first.size());
  event_clients.insert(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* finished, gpointer self) {
                     static_cast<Impl*>(self)->event_clients.erase(finished);
                   }),
                   this);
}

void HttpServer::Impl::PushEvents() {
  const gint64 start = g_get_monotonic_time();
  if (event_clients.empty() || start < next_push_us) {
    return;
  }
  const std::string event = "event: state\ndata: " + RenderState(StateSnapshot(), version) + "\n\n";
  // A large fleet takes long to render: the thread spends at most a fifth
  // of its time on the live pages, however short the update interval.
  next_push_us = g_get_monotonic_time() + 4 * (g_get_monotonic_time() - start);
  GBytes* bytes = g_bytes_new(event.data(), event.size());
  // Copied first: unpausing may finish a message and so change the set.
  const std::set<SoupServerMessage*> clients = event_clients;
  for (SoupServerMessage* msg : clients) {
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    soup_server_message_unpause(msg);
  }
  g_bytes_unref(bytes);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::Start(const HttpSettings& settings, SnapshotFn snapshot,
                                              std::string version, std::string* error) {
  if (!CheckHttpSettings(settings, error)) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->snapshot = std::move(snapshot);
  impl->version = std::move(version);
  if (settings.auth != AuthKind::kNone) {
    impl->credential =
        Credential::Load(settings.credential_file, settings.auth == AuthKind::kBasic, error);
    if (!impl->credential) {
      return nullptr;
    }
  }
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] { raw->Run(started); });
  std::string failure = outcome.get();
  if (!failure.empty()) {
    impl->thread.join();
    *error = failure;
    return nullptr;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

std::string HttpServer::url() const {
  return "http://" + FormatListenAddress(impl_->settings.host, impl_->bound_port) + "/";
}

}  // namespace dravik::dravikd::http
