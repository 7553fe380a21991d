// The HTTP server's connections: its own accept loop (with a backoff out of
// descriptors), the cap and who makes room, each connection's bounds, and
// the judgement of every request the moment its headers are in (a body is
// refused unread).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "dravikd/http/http_server_impl.h"
#include "dravikd/http/request_guard.h"

namespace dravik::daemon::http {
namespace {

// Accepting again after a failure (out of descriptors): from the first
// wait, doubled on each failure in a row, up to the last.
constexpr gint64 kAcceptRetryFirstUs = 50'000;
constexpr gint64 kAcceptRetryLastUs = 1'000'000;
// At most one message a second about failed accepts.
constexpr gint64 kAcceptLogEveryUs = 1'000'000;

Refusal RefusalFor(GuardVerdict verdict, AuthKind auth, bool write_route) {
  switch (verdict) {
    case GuardVerdict::kAllow:
      break;
    case GuardVerdict::kMethodNotAllowed:
      if (write_route) {
        return {SOUP_STATUS_METHOD_NOT_ALLOWED, "a point takes GET, HEAD and PUT", "Allow",
                "GET, HEAD, PUT"};
      }
      return {SOUP_STATUS_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only", "Allow", "GET, HEAD"};
    case GuardVerdict::kWritesForbidden:
      return {SOUP_STATUS_FORBIDDEN,
              "writes need a credential (http.auth token or basic)",
              nullptr,
              {}};
    case GuardVerdict::kNotJson:
      return {SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
              "a write's body is Content-Type: application/json",
              nullptr,
              {}};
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
      return {SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
              write_route ? "a write's body has a known length of at most 4096 bytes"
                          : "no request takes a body but a write's",
              nullptr,
              {}};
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
  std::string device;
  std::string point;
  facts.write_route =
      write && uri != nullptr && ParseWriteRoute(g_uri_get_path(uri), &device, &point);
  const char* type = soup_message_headers_get_one(request, "Content-Type");
  facts.content_type = type != nullptr ? type : "";
  switch (soup_message_headers_get_encoding(request)) {
    case SOUP_ENCODING_CONTENT_LENGTH:
      facts.body_length = static_cast<long long>(soup_message_headers_get_content_length(request));
      break;
    case SOUP_ENCODING_NONE:
      facts.body_length = -1;
      break;
    default:
      facts.body_length = -2;  // chunked or to the end: of unknown length
      break;
  }
  const GuardVerdict verdict =
      CheckRequest(facts, settings.auth, credential ? &*credential : nullptr);
  if (verdict == GuardVerdict::kAllow) {
    return;
  }
  const Refusal refusal = RefusalFor(verdict, settings.auth, facts.write_route);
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

}  // namespace dravik::daemon::http
