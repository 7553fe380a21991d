// The HTTP server's inside, shared by its two halves: http_server.cpp (the
// thread, the routes and the live events) and http_connections.cpp (the
// accept loop, each connection's bounds, and the judgement of a request
// when its headers are in). Nothing outside dravikd/http includes this.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "dravikd/http/connection_table.h"
#include "dravikd/http/credential.h"
#include "dravikd/http/http_metrics.h"
#include "dravikd/http/http_server.h"

namespace dravik::daemon::http {

// At most this many live pages at once (and at most half the connection
// cap); more get 503.
inline constexpr std::size_t kMaxEventClients = 64;

// What a refused request is answered: status, text and the headers it needs.
struct Refusal {
  guint status = 0;
  const char* text = "";
  const char* header = nullptr;  // one more header: its name, then its value
  std::string value;
};

// What a snapshot for a page holds.
daemon::SnapshotOptions Options(bool points, bool history, bool errors);

// The status line's phrase, where libsoup 3.2's is missing or old.
const char* ReasonPhrase(guint status);
// A plain-text error answer.
void SetError(SoupServerMessage* msg, guint status, const char* what);

struct HttpServer::Impl {
  HttpSettings settings;
  SnapshotFn snapshot;
  WriteFn write;  // empty: no PUT is taken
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
  // A write the guard has passed: to the desk, its answer back on this thread.
  void ServeWrite(SoupServerMessage* msg, const std::string& device, const std::string& point);
  void Serve(SoupServerMessage* msg, std::string_view path);
  void ServeAsset(SoupServerMessage* msg, std::string_view name);
  void ServeState(SoupServerMessage* msg);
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
    return snapshot(Options(true, false, true), {});
  }
};

// A connection is known by the remote address object handed to libsoup with
// it, which libsoup keeps and gives back for each of its messages (libsoup
// 3.2 has no socket for a connection handed over as a stream). The table
// holds a reference, so no other connection can come to share it.
inline ConnectionTable::Key KeyOf(SoupServerMessage* msg) {
  return soup_server_message_get_remote_address(msg);
}

// Forgets a connection once GIO has let it go, whoever closed it.
struct Forget {
  HttpServer::Impl* impl;
  ConnectionTable::Key key;
};

}  // namespace dravik::daemon::http
