// The status page's files (HTML, script, style and the plotting library),
// compiled into the program as a GResource so that the daemon serves them
// itself: no toolchain at run time and no network beyond the daemon.
#pragma once

#include <glib.h>

#include <string_view>

namespace dravik::daemon::http {

struct Asset {
  GBytes* bytes = nullptr;  // owned by the caller (g_bytes_unref); null: no such file
  const char* content_type = "application/octet-stream";
};

// `name` as served under /static/ ("page.js") or "index.html".
Asset LookupAsset(std::string_view name);

// The status page with the fleet's state as it is now (the state document,
// /api/v1/state) inside it, so that the page shows the fleet before its live
// stream connects, and `curl /` shows it too. The document goes into a
// <script type="application/json" id="first-state"> element, which no
// browser runs (the page's Content-Security-Policy stays as it is); every
// "<" in it is written as a JSON escape, so that no text of the fleet's can
// close the element. "" when the page is missing from the program.
std::string IndexPage(std::string_view state_json);

}  // namespace dravik::daemon::http
