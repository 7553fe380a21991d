#include "dravikd/http/http_metrics.h"

#include "dravikd/http/exposition_writer.h"

namespace dravik::daemon::http {

std::string RenderHttpMetrics(const HttpMetrics& m) {
  ExpositionWriter out;
  out.Family("dravikd_http_connections", "gauge", "HTTP connections open now");
  out.Sample("dravikd_http_connections", {}, static_cast<double>(m.connections));
  out.Family("dravikd_http_connections_max", "gauge",
             "HTTP connections open at most (the connection idle longest makes room)");
  out.Sample("dravikd_http_connections_max", {}, static_cast<double>(m.max_connections));
  out.Family("dravikd_http_connections_closed_total", "counter",
             "HTTP connections closed by dravikd: past a bound (timeout), or idle longest at the "
             "cap or out of descriptors (evicted)");
  out.Sample("dravikd_http_connections_closed_total", {{"reason", "timeout"}},
             static_cast<double>(m.timed_out));
  out.Sample("dravikd_http_connections_closed_total", {{"reason", "evicted"}},
             static_cast<double>(m.evicted));
  out.Family("dravikd_http_bodies_refused_total", "counter",
             "HTTP requests with a body, refused unread");
  out.Sample("dravikd_http_bodies_refused_total", {}, static_cast<double>(m.bodies_refused));
  out.Family("dravikd_http_accept_failures_total", "counter",
             "HTTP accepts that failed (out of descriptors)");
  out.Sample("dravikd_http_accept_failures_total", {}, static_cast<double>(m.accept_failures));
  return out.Take();
}

}  // namespace dravik::daemon::http
