// Answers compressed for the clients that ask (Prometheus always does): a
// /metrics page of 10,000 devices is about a thirteenth of its size in
// gzip, for a tenth of the time it takes to build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::daemon::http {

// Whether an Accept-Encoding value takes gzip: "gzip", "x-gzip" or "*",
// unless its q is 0. Empty (no header): no.
bool AcceptsGzip(std::string_view accept_encoding);

// `text` in the gzip format, at zlib's fastest level; false (and the body
// goes as it is) should zlib refuse.
bool Gzip(std::string_view text, std::string* out);

// Bodies smaller than this go as they are: compressing them saves nothing.
inline constexpr std::size_t kGzipAtLeast = 1024;

}  // namespace dravik::daemon::http
