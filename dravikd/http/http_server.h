// The HTTP side of dravikd: /metrics, the JSON API under /api/v1/ and the
// live status page at /, served by libsoup on a thread and main context of
// its own, so that neither a slow client nor a large page ever delays a poll.
// Every request reads one snapshot of the fleet; nothing can be changed but
// a writable point's value, by PUT with the credential (request_guard.h).
// Every request is judged when its headers are in, and a request body is
// refused unread; every connection has a bound for each thing it waits for,
// and at the cap the one idle longest makes room (docs/dravikd.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dravikd/fleet_state.h"
#include "dravikd/http/http_settings.h"

namespace dravik::daemon::http {

// What the server did to connections that overstayed or misbehaved; read
// from any thread.
struct HttpCounters {
  std::atomic<std::uint64_t> timed_out{0};        // closed past a header, idle or write bound
  std::atomic<std::uint64_t> evicted{0};          // closed, idle longest, to make room at the cap
  std::atomic<std::uint64_t> bodies_refused{0};   // a request with a body, refused unread
  std::atomic<std::uint64_t> accept_failures{0};  // accepts that failed (out of descriptors)
};
struct HttpCounterValues {
  std::uint64_t timed_out = 0;
  std::uint64_t evicted = 0;
  std::uint64_t bodies_refused = 0;
  std::uint64_t accept_failures = 0;
};

class HttpServer {
 public:
  // Takes one consistent copy of the fleet's state, with what the options
  // ask for, of the devices the filter picks (all for a filter without
  // conditions); called on the server's thread, so it must be safe to call
  // while the pollers run (FleetState::Snapshot is).
  using SnapshotFn = std::function<daemon::FleetSnapshot(const daemon::SnapshotOptions&,
                                                         const daemon::DeviceFilter&)>;

  // A write asked by PUT /api/v1/devices/DEVICE/points/POINT (the request
  // guard has passed it): the body, who asked, and `answer`, to be called
  // once from any thread with the HTTP status and the JSON body.
  using Answer = std::function<void(unsigned status, std::string body)>;
  using WriteFn =
      std::function<void(const std::string& device, const std::string& point,
                         const std::string& body, const std::string& user, Answer answer)>;

  // Loads the credential, binds the address and starts serving. Null with a
  // reason when the settings, the credential file or the address are refused.
  // `version` is shown on the page and in dravikd_build_info.
  // `write` may be empty: every PUT is refused as the rest of the side's.
  static std::unique_ptr<HttpServer> Start(const HttpSettings& settings, SnapshotFn snapshot,
                                           std::string version, std::string* error,
                                           WriteFn write = {});
  // Closes the listener and every connection, then joins the thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port really bound (the one the system picked for port 0).
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] HttpCounterValues counters() const;
  // "http://127.0.0.1:9470/".
  [[nodiscard]] std::string url() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::daemon::http
