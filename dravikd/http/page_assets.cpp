#include "dravikd/http/page_assets.h"

#include <gio/gio.h>

#include <string>

extern "C" GResource* dravikd_page_get_resource(void);

namespace dravik::daemon::http {
namespace {

const char* ContentType(std::string_view name) {
  const auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) {
    return "text/html; charset=utf-8";
  }
  if (ends(".js")) {
    return "text/javascript; charset=utf-8";
  }
  if (ends(".css")) {
    return "text/css; charset=utf-8";
  }
  if (ends(".svg")) {
    return "image/svg+xml";
  }
  return "application/octet-stream";
}

// JSON with every "<" as \u003c: the same document to a JSON parser, and
// neither "</script" nor "<!--" for the HTML parser, which are all that can
// end or change a script element's text.
std::string EscapeForScript(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kFirstStateMark = "<!-- first state -->";

}  // namespace

std::string IndexPage(std::string_view state_json) {
  const Asset page = LookupAsset("index.html");
  if (page.bytes == nullptr) {
    return {};
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(page.bytes, &size));
  std::string html(data, size);
  g_bytes_unref(page.bytes);
  const std::size_t mark = html.find(kFirstStateMark);
  if (mark != std::string::npos) {
    html.replace(mark, kFirstStateMark.size(),
                 R"(<script type="application/json" id="first-state">)" +
                     EscapeForScript(state_json) + "</script>");
  }
  return html;
}

Asset LookupAsset(std::string_view name) {
  Asset asset;
  if (name.empty() || name.find("..") != std::string_view::npos) {
    return asset;
  }
  const std::string path = "/dravik/dravikd/page/" + std::string(name);
  asset.bytes = g_resource_lookup_data(dravikd_page_get_resource(), path.c_str(),
                                       G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  asset.content_type = ContentType(name);
  return asset;
}

}  // namespace dravik::daemon::http
