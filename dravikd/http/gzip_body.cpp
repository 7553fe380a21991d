#include "dravikd/http/gzip_body.h"

#include <gio/gio.h>

#include <cstdint>
#include <vector>

namespace dravik::daemon::http {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A q of zero ("q=0", "q=0.0", "q=0.000"), which refuses the coding.
bool QIsZero(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      const std::string_view value = Trim(param.substr(2));
      return !value.empty() && value.find_first_not_of("0.") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  bool gzip = false;
  bool gzip_refused = false;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    const bool zero = semi != std::string_view::npos && QIsZero(item.substr(semi + 1));
    if (SameLetters(coding, "gzip") || SameLetters(coding, "x-gzip")) {
      (zero ? gzip_refused : gzip) = true;
    } else if (coding == "*" && !zero) {
      star = true;
    }
  }
  return !gzip_refused && (gzip || star);
}

bool Gzip(std::string_view text, std::string* out) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  out->clear();
  bool ok = false;
  std::vector<char> chunk(std::size_t{256} * 1024);
  const char* in = text.data();
  std::size_t left = text.size();
  for (;;) {
    gsize read = 0;
    gsize written = 0;
    GError* error = nullptr;
    const GConverterResult result =
        g_converter_convert(G_CONVERTER(compressor), in, left, chunk.data(), chunk.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    if (result == G_CONVERTER_ERROR) {
      g_error_free(error);
      break;
    }
    in += read;
    left -= read;
    out->append(chunk.data(), written);
    if (result == G_CONVERTER_FINISHED) {
      ok = true;
      break;
    }
  }
  g_object_unref(compressor);
  return ok;
}

}  // namespace dravik::daemon::http
