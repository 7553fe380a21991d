#include "dravikd/http/http_server.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "dravikd/http/connection_table.h"
#include "dravikd/http/credential.h"
#include "dravikd/http/exposition_writer.h"
#include "dravikd/http/http_metrics.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "dravikd/http/page_assets.h"
#include "dravikd/http/request_guard.h"

namespace dravik::dravikd::http {
namespace {

// At most this many live pages at once (and at most half the connection
// cap); more get 503.
constexpr std::size_t kMaxEventClients = 64;
// Accepting again after a failure (out of descriptors): from the first
// wait, doubled on each failure in a row, up to the last.
constexpr gint64 kAcceptRetryFirstUs = 50'000;
constexpr gint64 kAcceptRetryLastUs = 1'000'000;
// At most one message a second about failed accepts.
constexpr gint64 kAcceptLogEveryUs = 1'000'000;

constexpr const char* kJsonType = "application/json";
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// libsoup 3.2 knows no phrase for 421 ("Unknown Error"), and an old one for 413.
const char* ReasonPhrase(guint status) {
  switch (status) {
    case SOUP_STATUS_MISDIRECTED_REQUEST:
      return "Misdirected Request";
    case SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE:
      return "Content Too Large";
    default:
      return soup_status_get_phrase(status);
  }
}

void SetText(SoupServerMessage* msg, guint status, const char* type, std::string body) {
  soup_server_message_set_status(msg, status, ReasonPhrase(status));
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

// What a refused request is answered: status, text and the headers it needs.
struct Refusal {
  guint status = 0;
  const char* text = "";
  const char* header = nullptr;  // one more header: its name, then its value
  std::string value;
};

Refusal RefusalFor(GuardVerdict verdict, AuthKind auth) {
  switch (verdict) {
    case GuardVerdict::kAllow:
      break;
    case GuardVerdict::kMethodNotAllowed:
      return {SOUP_STATUS_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only", "Allow", "GET, HEAD"};
    case GuardVerdict::kUnauthorized:
      return {SOUP_STATUS_UNAUTHORIZED, "authentication required", "WWW-Authenticate",
              Challenge(auth)};
    case GuardVerdict::kMisdirected:
      return {SOUP_STATUS_MISDIRECTED_REQUEST,
              "this daemon answers only to a loopback host name",
              nullptr,
              {}};
    case GuardVerdict::kBadRequest:
      return {SOUP_STATUS_BAD_REQUEST, "one Host header, please", nullptr, {}};
    case GuardVerdict::kBodyRefused:
      return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "no request takes a body", nullptr, {}};
  }
  return {};
}

// The answer to a refused request as bytes, for a connection taken from
// libsoup before it reads the body.
std::string RawAnswer(const Refusal& refusal) {
  const std::string body = std::string(refusal.text) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " +
                    ReasonPhrase(refusal.status) +
                    "\r\nServer: dravikd\r\nConnection: close\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (refusal.header != nullptr) {
    out += std::string(refusal.header) + ": " + refusal.value + "\r\n";
  }
  return out + "\r\n" + body;
}

int CountHostHeaders(SoupMessageHeaders* headers) {
  int count = 0;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char*, gpointer n) {
        if (g_ascii_strcasecmp(name, "Host") == 0) {
          ++*static_cast<int*>(n);
        }
      },
      &count);
  return count;
}

bool HasBody(SoupMessageHeaders* headers) {
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(headers) > 0;
    default:
      return true;
  }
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
  GSocketListener* listener = nullptr;
  GCancellable* accepting = nullptr;
  GSource* accept_retry = nullptr;  // the wait before accepting again
  gint64 accept_wait_us = 0;        // the last wait; 0 after an accept
  gint64 accept_logged_us = 0;
  std::uint64_t accept_failures_unlogged = 0;
  std::uint16_t bound_port = 0;
  std::set<SoupServerMessage*> event_clients;  // touched on the server's thread only
  gint64 next_push_us = 0;                     // monotonic; pushes wait until then
  ConnectionBounds bounds;
  ConnectionTable connections;  // every connection open; the server's thread only
  std::map<ConnectionTable::Key, GSocket*> sockets;  // their sockets
  HttpCounters counters;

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
  void AcceptNext();
  void Accepted(GAsyncResult* result);
  void AcceptFailed(const GError* failure);
  void Admit(GSocketConnection* connection);
  void Started(SoupServerMessage* msg);
  void GotHeaders(SoupServerMessage* msg);
  void Progress(SoupServerMessage* msg, bool event_written);
  void RefuseUnread(SoupServerMessage* msg, const Refusal& refusal);
  void Close(ConnectionTable::Key key);
  void Sweep();
  void Handle(SoupServerMessage* msg, const char* path);
  void Serve(SoupServerMessage* msg, std::string_view path);
  void ServeAsset(SoupServerMessage* msg, std::string_view name);
  void StartEvents(SoupServerMessage* msg);
  void PushEvents();
  [[nodiscard]] HttpMetrics Metrics() const {
    return {connections.size(),
            static_cast<std::uint64_t>(settings.max_connections),
            counters.timed_out.load(),
            counters.evicted.load(),
            counters.bodies_refused.load(),
            counters.accept_failures.load()};
  }
  [[nodiscard]] std::size_t MaxEventClients() const {
    return std::min<std::size_t>(
        kMaxEventClients,
        std::max<std::size_t>(1, static_cast<std::size_t>(settings.max_connections) / 2));
  }
  // What the page's tables need: no history.
  [[nodiscard]] daemon::FleetSnapshot StateSnapshot() const {
    return snapshot(Options(true, false, true));
  }
};

namespace {

// A connection is known by the remote address object handed to libsoup with
// it, which libsoup keeps and gives back for each of its messages (libsoup
// 3.2 has no socket for a connection handed over as a stream). The table
// holds a reference, so no other connection can come to share it.
ConnectionTable::Key KeyOf(SoupServerMessage* msg) {
  return soup_server_message_get_remote_address(msg);
}

// Forgets a connection once GIO has let it go, whoever closed it.
struct Forget {
  HttpServer::Impl* impl;
  ConnectionTable::Key key;
};

}  // namespace

// The listener is GIO's, and each accepted connection goes to libsoup with
// soup_server_accept_iostream: libsoup 3.2's own listener (Debian 12's) keeps
// a reference to every socket it accepts, so each connection lost a few
// hundred bytes, and one that the client closed while idle kept its
// descriptor until the server stopped. The accept loop is this server's own
// (not GSocketService's, which retries a failed accept at once and logs each
// failure: out of descriptors, that is a busy loop writing the log full).
bool HttpServer::Impl::Listen(std::string* error) {
  GInetAddress* address = g_inet_address_new_from_string(settings.host.c_str());
  if (address == nullptr) {
    *error = "cannot listen on " + settings.host + ": not an IP address";
    return false;
  }
  GSocketAddress* socket_address = g_inet_socket_address_new(address, settings.port);
  g_object_unref(address);
  listener = g_socket_listener_new();
  // A burst of connections (a dashboard opening many panels) waits in the
  // queue instead of retrying after a second.
  g_socket_listener_set_backlog(listener, 128);
  GSocketAddress* bound = nullptr;
  GError* failure = nullptr;
  const gboolean ok =
      g_socket_listener_add_address(listener, socket_address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &failure);
  g_object_unref(socket_address);
  if (ok == FALSE) {
    *error = "cannot listen on " + FormatListenAddress(settings.host, settings.port) + ": " +
             (failure != nullptr ? failure->message : "unknown error");
    g_clear_error(&failure);
    return false;
  }
  bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  accepting = g_cancellable_new();
  AcceptNext();
  return true;
}

void HttpServer::Impl::AcceptNext() {
  g_socket_listener_accept_async(
      listener, accepting,
      [](GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Impl*>(self)->Accepted(result);
      },
      this);
}

void HttpServer::Impl::Accepted(GAsyncResult* result) {
  GError* failure = nullptr;
  GSocketConnection* connection =
      g_socket_listener_accept_finish(listener, result, nullptr, &failure);
  if (connection == nullptr) {
    if (!g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      AcceptFailed(failure);
    }
    g_clear_error(&failure);
    return;
  }
  accept_wait_us = 0;
  Admit(connection);
  g_object_unref(connection);
  AcceptNext();
}

// Out of descriptors (or another failure): wait, longer each time in a row,
// then accept again; say so at most once a second.
void HttpServer::Impl::AcceptFailed(const GError* failure) {
  counters.accept_failures.fetch_add(1, std::memory_order_relaxed);
  // Out of descriptors, the connection idle longest gives its own back, so
  // that the next try can succeed without taking one from anything else.
  if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES)) {
    if (const auto idlest = connections.Idlest(g_get_monotonic_time())) {
      counters.evicted.fetch_add(1, std::memory_order_relaxed);
      Close(*idlest);
    }
  }
  ++accept_failures_unlogged;
  accept_wait_us = std::clamp(accept_wait_us * 2, kAcceptRetryFirstUs, kAcceptRetryLastUs);
  const gint64 now = g_get_monotonic_time();
  if (accept_logged_us == 0 || now - accept_logged_us >= kAcceptLogEveryUs) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "http: cannot accept a connection: %s (%" G_GUINT64_FORMAT
                     " time(s) since the last message); accepting again in %" G_GINT64_FORMAT " ms",
                     failure->message, accept_failures_unlogged, accept_wait_us / 1000);
    accept_logged_us = now;
    accept_failures_unlogged = 0;
  }
  accept_retry = g_timeout_source_new(static_cast<guint>(accept_wait_us / 1000));
  g_source_set_callback(
      accept_retry,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        g_source_unref(impl->accept_retry);
        impl->accept_retry = nullptr;
        impl->AcceptNext();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(accept_retry, context);
}

// At the cap, the connection idle longest makes room for the newest: idle
// or half-sent connections cannot shut everyone else out.
void HttpServer::Impl::Admit(GSocketConnection* connection) {
  const gint64 now = g_get_monotonic_time();
  if (connections.size() >= static_cast<std::size_t>(settings.max_connections)) {
    const auto idlest = connections.Idlest(now);
    if (!idlest) {
      // Every connection is being closed already: this one waits its turn.
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return;
    }
    counters.evicted.fetch_add(1, std::memory_order_relaxed);
    Close(*idlest);
  }
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, settings.send_buffer_bytes, nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  if (local == nullptr || remote == nullptr) {
    g_clear_object(&local);
    g_clear_object(&remote);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return;
  }
  connections.Add(remote, now);
  sockets[remote] = socket;
  g_object_weak_ref(
      G_OBJECT(connection),
      [](gpointer data, GObject*) {
        auto* forget = static_cast<Forget*>(data);
        forget->impl->connections.Remove(forget->key);
        forget->impl->sockets.erase(forget->key);
        g_object_unref(const_cast<void*>(forget->key));
        delete forget;
      },
      new Forget{this, remote});  // takes the reference to `remote`
  GError* failure = nullptr;
  if (soup_server_accept_iostream(server, G_IO_STREAM(connection), local, remote, &failure) ==
      FALSE) {
    g_clear_error(&failure);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }
  g_object_unref(local);
}

// A new request on a connection: its first, or the next on a kept-alive
// one. Its headers are judged the moment they are in.
void HttpServer::Impl::Started(SoupServerMessage* msg) {
  const ConnectionTable::Key key = KeyOf(msg);
  const ConnectionRecord* record = connections.Find(key);
  if (record != nullptr && record->phase != ConnectionPhase::kFirstRequest) {
    connections.Enter(key, ConnectionPhase::kKeptAlive, g_get_monotonic_time());
  }
  g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                     static_cast<Impl*>(self)->GotHeaders(m);
                   }),
                   this);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                     static_cast<Impl*>(self)->Progress(m, false);
                   }),
                   this);
  g_signal_connect(msg, "wrote-body-data",
                   G_CALLBACK(+[](SoupServerMessage* m, guint, gpointer self) {
                     static_cast<Impl*>(self)->Progress(m, false);
                   }),
                   this);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                     static_cast<Impl*>(self)->Progress(m, true);
                   }),
                   this);
}

void HttpServer::Impl::GotHeaders(SoupServerMessage* msg) {
  const gint64 now = g_get_monotonic_time();
  const ConnectionTable::Key key = KeyOf(msg);
  connections.Enter(key, ConnectionPhase::kServing, now);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* authorization = soup_message_headers_get_one(request, "Authorization");
  const char* host = soup_message_headers_get_one(request, "Host");
  GUri* uri = soup_server_message_get_uri(msg);
  const char* target_host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  RequestFacts facts{soup_server_message_get_method(msg),
                     authorization != nullptr ? authorization : "", host != nullptr ? host : ""};
  facts.target_host = target_host != nullptr ? target_host : "";
  facts.host_headers = CountHostHeaders(request);
  facts.has_body = HasBody(request);
  const GuardVerdict verdict =
      CheckRequest(facts, settings.auth, credential ? &*credential : nullptr);
  if (verdict == GuardVerdict::kAllow) {
    return;
  }
  const Refusal refusal = RefusalFor(verdict, settings.auth);
  if (facts.has_body) {
    RefuseUnread(msg, refusal);
    return;
  }
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "X-Content-Type-Options", "nosniff");
  if (refusal.header != nullptr) {
    soup_message_headers_replace(response, refusal.header, refusal.value.c_str());
  }
  if (verdict == GuardVerdict::kBadRequest) {
    soup_message_headers_replace(response, "Connection", "close");
  }
  SetError(msg, refusal.status, refusal.text);
}

void HttpServer::Impl::Progress(SoupServerMessage* msg, bool event_written) {
  ConnectionRecord* record = connections.Find(KeyOf(msg));
  if (record == nullptr || record->phase == ConnectionPhase::kClosing) {
    return;
  }
  record->since_us = g_get_monotonic_time();
  if (event_written && record->pending_events > 0) {
    --record->pending_events;
  }
}

// libsoup would read the whole body before anything else happens (and keep
// it in memory): the connection is taken from it with the body unread, the
// answer written and the connection closed. (Whatever the client sent
// after the headers is not read: Linux resets the connection, and the
// client still reads the answer that came before the reset.)
void HttpServer::Impl::RefuseUnread(SoupServerMessage* msg, const Refusal& refusal) {
  counters.bodies_refused.fetch_add(1, std::memory_order_relaxed);
  const auto known = sockets.find(KeyOf(msg));
  GSocket* socket = known != sockets.end() ? known->second : nullptr;
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) {
    return;
  }
  if (socket != nullptr) {
    const std::string answer = RawAnswer(refusal);
    // A fresh connection's send buffer takes these few hundred bytes at once.
    (void)g_socket_send_with_blocking(socket, answer.data(), answer.size(), FALSE, nullptr,
                                      nullptr);
  }
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);  // the connection goes, and its record with it
}

// Closes a connection libsoup serves: both directions shut, so that its
// pending read or write ends at once and libsoup lets it go.
void HttpServer::Impl::Close(ConnectionTable::Key key) {
  ConnectionRecord* record = connections.Find(key);
  if (record == nullptr || record->phase == ConnectionPhase::kClosing) {
    return;
  }
  const bool streaming = record->phase == ConnectionPhase::kStreaming;
  connections.Enter(key, ConnectionPhase::kClosing, g_get_monotonic_time());
  const auto known = sockets.find(key);
  if (known != sockets.end()) {
    (void)g_socket_shutdown(known->second, TRUE, TRUE, nullptr);
  }
  if (streaming) {
    // A paused stream watches nothing: it learns of the close by writing.
    for (SoupServerMessage* msg : event_clients) {
      if (KeyOf(msg) == key) {
        soup_server_message_unpause(msg);
        break;
      }
    }
  }
}

void HttpServer::Impl::Sweep() {
  const gint64 now = g_get_monotonic_time();
  for (const ConnectionTable::Key key : connections.Outlived(now, bounds)) {
    const ConnectionRecord* record = connections.Find(key);
    if (record != nullptr && record->phase != ConnectionPhase::kClosing) {
      counters.timed_out.fetch_add(1, std::memory_order_relaxed);
    }
    Close(key);
  }
}

void HttpServer::Impl::Run(std::promise<std::string>& started) {
  g_main_context_push_thread_default(context);
  server = soup_server_new("server-header", "dravikd", nullptr);
  std::string error;
  if (!Listen(&error)) {
    g_object_unref(server);
    server = nullptr;
    g_clear_object(&listener);
    g_main_context_pop_thread_default(context);
    started.set_value(error);
    return;
  }
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Impl*>(self)->Handle(msg, path);
      },
      this, nullptr);
  g_signal_connect(server, "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     static_cast<Impl*>(self)->Started(msg);
                   }),
                   this);
  GSource* tick = g_timeout_source_new(static_cast<guint>(settings.update_interval_ms));
  g_source_set_callback(
      tick,
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->PushEvents();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(tick, context);
  // Often enough that no connection outlives its bound by more than a
  // quarter of the shortest.
  const gint64 shortest = std::min(bounds.header_us, bounds.keep_alive_us);
  GSource* sweep =
      g_timeout_source_new(static_cast<guint>(std::clamp<gint64>(shortest / 4000, 20, 1000)));
  g_source_set_callback(
      sweep,
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->Sweep();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(sweep, context);
  started.set_value({});

  g_main_loop_run(loop);

  for (GSource* source : {tick, sweep}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (accept_retry != nullptr) {
    g_source_destroy(accept_retry);
    g_clear_pointer(&accept_retry, g_source_unref);
  }
  g_cancellable_cancel(accepting);
  g_socket_listener_close(listener);
  soup_server_disconnect(server);
  // Let the closed connections finish their messages before the server goes.
  while (g_main_context_iteration(context, FALSE) != FALSE) {
  }
  g_object_unref(server);
  server = nullptr;
  g_clear_object(&listener);
  g_clear_object(&accepting);
  event_clients.clear();
  g_main_context_pop_thread_default(context);
}

void HttpServer::Impl::Handle(SoupServerMessage* msg, const char* path) {
  if (soup_server_message_get_status(msg) != 0) {
    return;  // refused when its headers came
  }
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(response, "Referrer-Policy", "no-referrer");
  Serve(msg, path);
}

void HttpServer::Impl::Serve(SoupServerMessage* msg, std::string_view path) {
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  if (path == "/" || path == "/index.html") {
    soup_message_headers_replace(response, "Content-Security-Policy", kPagePolicy);
    soup_message_headers_replace(response, "Cache-Control", "no-cache");
    ServeAsset(msg, "index.html");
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
            RenderMetrics(snapshot(Options(true, false, false)), version) +
                RenderHttpMetrics(Metrics()));
  } else if (path == "/api/v1/plan") {
    const auto plan = snapshot(Options(false, false, false)).plan_json;
    SetText(msg, SOUP_STATUS_OK, kJsonType, plan ? *plan : "null");
  } else if (path == "/api/v1/state") {
    SetText(msg, SOUP_STATUS_OK, kJsonType, RenderState(StateSnapshot(), version));
  } else if (path == "/api/v1/history") {
    // The query as sent: libsoup's parsed table is null for "device=%00",
    // which would mean every device.
    const char* raw = g_uri_get_query(soup_server_message_get_uri(msg));
    GHashTable* query =
        raw != nullptr ? g_uri_parse_params(raw, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr) : nullptr;
    if (raw != nullptr && query == nullptr) {
      SetError(msg, SOUP_STATUS_BAD_REQUEST, "the query is not well formed");
      return;
    }
    const char* device =
        query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "device")) : nullptr;
    daemon::SnapshotOptions options = Options(true, true, false);
    options.device = device != nullptr ? device : "";
    if (query != nullptr) {
      g_hash_table_unref(query);
    }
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
            R"({"endpoints":["/api/v1/plan","/api/v1/state","/api/v1/history",)"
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
  if (event_clients.size() >= MaxEventClients()) {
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
  connections.Enter(KeyOf(msg), ConnectionPhase::kStreaming, g_get_monotonic_time());
  if (ConnectionRecord* record = connections.Find(KeyOf(msg))) {
    record->pending_events = 1;
  }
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
  const gint64 now = g_get_monotonic_time();
  for (SoupServerMessage* msg : clients) {
    ConnectionRecord* record = connections.Find(KeyOf(msg));
    if (record == nullptr || record->phase != ConnectionPhase::kStreaming) {
      continue;  // closing: nothing more for it
    }
    // A stream that reads nothing collects at most max_pending_events
    // updates: the sweep then closes it.
    if (record->pending_events++ == 0) {
      record->since_us = now;
    }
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
  impl->bounds.header_us = std::int64_t{settings.header_timeout_ms} * 1000;
  impl->bounds.keep_alive_us = std::int64_t{settings.keep_alive_timeout_ms} * 1000;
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

HttpCounterValues HttpServer::counters() const {
  const HttpCounters& c = impl_->counters;
  return {c.timed_out.load(), c.evicted.load(), c.bodies_refused.load(), c.accept_failures.load()};
}

std::string HttpServer::url() const {
  return "http://" + FormatListenAddress(impl_->settings.host, impl_->bound_port) + "/";
}

}  // namespace dravik::dravikd::http
