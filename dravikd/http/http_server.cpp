#include "dravikd/http/http_server.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "dravikd/http/cluster_view.h"
#include "dravikd/http/credential.h"
#include "dravikd/http/exposition_writer.h"
#include "dravikd/http/gzip_body.h"
#include "dravikd/http/http_metrics.h"
#include "dravikd/http/http_server_impl.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "dravikd/http/page_assets.h"
#include "dravikd/http/request_guard.h"
#include "dravikd/http/state_query.h"

namespace dravik::daemon::http {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void SetText(SoupServerMessage* msg, guint status, const char* type, std::string body) {
  soup_server_message_set_status(msg, status, ReasonPhrase(status));
  // Compressed for the clients that ask, where it is worth it.
  if (body.size() >= kGzipAtLeast) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Vary", "Accept-Encoding");
    const char* accept = soup_message_headers_get_list(soup_server_message_get_request_headers(msg),
                                                       "Accept-Encoding");
    std::string packed;
    if (accept != nullptr && AcceptsGzip(accept) && Gzip(body, &packed)) {
      body = std::move(packed);
      soup_message_headers_replace(headers, "Content-Encoding", "gzip");
    }
  }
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

std::string Unescape(const char* text) {
  gchar* plain = g_uri_unescape_string(text, nullptr);
  std::string out = plain != nullptr ? plain : "";
  g_free(plain);
  return out;
}

}  // namespace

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
  std::string device;
  std::string point;
  if (write && std::strcmp(soup_server_message_get_method(msg), "PUT") == 0 &&
      ParseWriteRoute(path, &device, &point)) {
    ServeWrite(msg, device, point);  // the guard let only this PUT through
    return;
  }
  Serve(msg, path);
}

// The write goes to the desk; the answer comes back from the device's line
// (or at once, refused) and is handed to this thread's context.
void HttpServer::Impl::ServeWrite(SoupServerMessage* msg, const std::string& device,
                                  const std::string& point) {
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string text(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  const char* authorization =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  const std::string user =
      CredentialUser(authorization != nullptr ? authorization : "", settings.auth);
  g_object_ref(msg);
  soup_server_message_pause(msg);
  GMainContext* where = context;
  write(device, point, text, user, [msg, where](unsigned status, std::string answer) {
    struct Done {
      SoupServerMessage* msg;
      unsigned status;
      std::string body;
    };
    auto* done = new Done{msg, status, std::move(answer)};
    g_main_context_invoke_full(
        where, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
          SetText(d->msg, d->status, kJsonType, d->body + "\n");
          soup_server_message_unpause(d->msg);
          return G_SOURCE_REMOVE;
        },
        done,
        [](gpointer p) {
          auto* d = static_cast<Done*>(p);
          g_object_unref(d->msg);
          delete d;
        });
  });
}

void HttpServer::Impl::Serve(SoupServerMessage* msg, std::string_view path) {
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
            RenderMetrics(snapshot(Options(true, false, false), {}), version,
                          settings.device_latency_histograms) +
                RenderHttpMetrics(Metrics()));
  } else if (path == "/api/v1/plan") {
    const auto plan = snapshot(Options(false, false, false), {}).plan_json;
    SetText(msg, SOUP_STATUS_OK, kJsonType, plan ? plan() : "null");
  } else if (path == "/api/v1/cluster") {
    SetText(msg, SOUP_STATUS_OK, kJsonType,
            RenderCluster(snapshot(Options(false, false, false), {}).process.cluster));
  } else if (path == "/api/v1/state") {
    ServeState(msg);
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
    SetText(msg, SOUP_STATUS_OK, kJsonType, RenderHistory(snapshot(options, {})));
  } else if (path.starts_with("/api/v1/devices/")) {
    daemon::SnapshotOptions options;
    options.device = Unescape(std::string(path.substr(16)).c_str());
    std::string body = options.device.empty() ? std::string() : RenderDevice(snapshot(options, {}));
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

// The whole document without a query; with one, the page of devices it
// picks, filtered before anything is copied (state_query.h).
void HttpServer::Impl::ServeState(SoupServerMessage* msg) {
  StateQuery query;
  std::string error;
  if (!ParseStateQuery(g_uri_get_query(soup_server_message_get_uri(msg)), &query, &error)) {
    SetError(msg, SOUP_STATUS_BAD_REQUEST, error.c_str());
    return;
  }
  if (!query.filtered) {
    SetText(msg, SOUP_STATUS_OK, kJsonType, RenderState(StateSnapshot(), version));
    return;
  }
  daemon::FleetSnapshot fleet = snapshot(Options(true, false, true), query.filter);
  const auto& lines = fleet.lines;
  if (!query.filter.line.empty() &&
      std::none_of(lines.begin(), lines.end(),
                   [&](const daemon::LineSnapshot& l) { return l.name == query.filter.line; })) {
    SetError(msg, SOUP_STATUS_NOT_FOUND, ("no such line: " + query.filter.line).c_str());
    return;
  }
  if (!query.filter.device.empty() && fleet.devices_matched == 0) {
    // Unknown, or known and left out by the other conditions: asked alone
    // (nothing copied) to tell which.
    daemon::DeviceFilter alone;
    alone.device = query.filter.device;
    alone.limit = 0;
    if (snapshot(Options(false, false, false), alone).devices_matched == 0) {
      SetError(msg, SOUP_STATUS_NOT_FOUND, ("no such device: " + query.filter.device).c_str());
      return;
    }
  }
  SetText(msg, SOUP_STATUS_OK, kJsonType, RenderStatePage(fleet, version, query));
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
                                              std::string version, std::string* error,
                                              WriteFn write) {
  if (!CheckHttpSettings(settings, error)) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->bounds.header_us = std::int64_t{settings.header_timeout_ms} * 1000;
  impl->bounds.keep_alive_us = std::int64_t{settings.keep_alive_timeout_ms} * 1000;
  impl->snapshot = std::move(snapshot);
  impl->write = std::move(write);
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

}  // namespace dravik::daemon::http
