/*
 * Turns the state document's query string into a StateQuery and writes the link to a following
 * page. ParseStateQuery walks the parameters and refuses repeats, Take checks and stores one at a
 * time, and the first problem ends the walk with its reason in *error. StatePageLink goes the
 * other way, escaping names so that ParseStateQuery reads the same ones back.
 */
#include "dravikd/http/state_query.h"

#include <glib.h>

#include <set>

namespace dravik::daemon::http {
namespace {

constexpr const char* kParameters = "device, line, failing, limit and offset";

// Leaves *out alone on failure. Twenty characters is the length of the largest 64-bit number; GLib
// refuses signs, blanks, trailing text and values above max.
bool Whole(const std::string& text, std::size_t max, std::size_t* out) {
  guint64 value = 0;
  if (text.empty() || text.size() > 20 ||
      g_ascii_string_to_unsigned(text.c_str(), 10, 0, max, &value, nullptr) == FALSE) {
    return false;
  }
  *out = static_cast<std::size_t>(value);
  return true;
}

// One parameter into `query`; false with the reason.
bool Take(const std::string& name, const std::string& value, StateQuery* query,
          std::string* error) {
  daemon::DeviceFilter& f = query->filter;
  if (name == "device" || name == "line") {
    if (value.empty()) {
      *error = name + "= needs a " + (name == "device" ? "device" : "line") + "'s name";
      return false;
    }
    (name == "device" ? f.device : f.line) = value;
  } else if (name == "failing") {
    if (value != "1" && value != "0") {
      *error =
          "failing= takes 1 (only the devices failing or backing off) or 0, not \"" + value + "\"";
      return false;
    }
    f.failing_only = value == "1";
  } else if (name == "limit") {
    if (!Whole(value, StateQuery::kMaxLimit, &query->limit)) {
      *error = "limit= takes a whole number of devices from 0 to " +
               std::to_string(StateQuery::kMaxLimit) + ", not \"" + value + "\"";
      return false;
    }
  } else if (name == "offset") {
    if (!Whole(value, StateQuery::kMaxOffset, &f.offset)) {
      *error = "offset= takes a whole number from 0 to " + std::to_string(StateQuery::kMaxOffset) +
               ", not \"" + value + "\"";
      return false;
    }
  } else {
    *error = "unknown query parameter \"" + name + "\": the state document takes " + kParameters;
    return false;
  }
  return true;
}

// Escapes reserved characters and non-ASCII bytes: "a&b" becomes "a%26b", and "+" becomes "%2B",
// which the form decoding would otherwise read as a blank.
std::string Escaped(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

}  // namespace

// On false, *query may hold the parameters taken before the failure, so it is not to be used.
bool ParseStateQuery(const char* raw, StateQuery* query, std::string* error) {
  *query = StateQuery{};
  query->limit = StateQuery::kDefaultLimit;
  if (raw == nullptr || *raw == '\0') {
    // No query means no page: SIZE_MAX replaces the default of 100, and filtered stays false.
    query->limit = SIZE_MAX;
    return true;
  }
  query->filtered = true;
  GUriParamsIter iter;
  g_uri_params_iter_init(&iter, raw, -1, "&", G_URI_PARAMS_WWW_FORM);
  std::set<std::string> seen;
  gchar* name = nullptr;
  gchar* value = nullptr;
  GError* failure = nullptr;
  bool ok = true;
  // ok is tested first, so after a refusal the iterator is not advanced and the reason in *error
  // stays.
  while (ok && g_uri_params_iter_next(&iter, &name, &value, &failure) != FALSE) {
    const std::string key = name;
    const std::string text = value != nullptr ? value : "";
    // The iterator hands over both strings, so they are freed on each round, after the copies are
    // made.
    g_free(name);
    g_free(value);
    // Names are compared after decoding, so an escaped spelling of a name already given is a
    // repeat too.
    if (!seen.insert(key).second) {
      *error = key + "= is given twice";
      ok = false;
    } else {
      ok = Take(key, text, query, error);
    }
  }
  if (failure != nullptr) {
    // A name or value that is not text ("%00", broken UTF-8 is kept).
    *error = "the query is not well formed";
    g_error_free(failure);
    return false;
  }
  if (ok) {
    // The filter gets its limit once the whole query has passed, whether it was given or is the
    // default.
    query->filter.limit = query->limit;
  }
  return ok;
}

// Needs a query with parameters: the SIZE_MAX limit of one without is above kMaxLimit, and Take
// would refuse it. With line "A", limit 100 and next_offset 200 it gives
// "/api/v1/state?line=A&limit=100&offset=200".
std::string StatePageLink(const StateQuery& query, std::size_t next_offset) {
  const daemon::DeviceFilter& f = query.filter;
  std::string link = "/api/v1/state?";
  if (!f.device.empty()) {
    link += "device=" + Escaped(f.device) + "&";
  }
  if (!f.line.empty()) {
    link += "line=" + Escaped(f.line) + "&";
  }
  if (f.failing_only) {
    link += "failing=1&";
  }
  link += "limit=" + std::to_string(query.limit) + "&offset=" + std::to_string(next_offset);
  return link;
}

}  // namespace dravik::daemon::http
