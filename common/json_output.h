// JSON text from a json-glib tree, for every document the host side writes
// (the poller's API, plan and stats). json-glib's own generator prints a
// double with 17 digits (0.1 as 0.10000000000000001, a time as
// 1798158631.4000001); this writer prints every double as ShortestText does
// (common/number_text.h), so a reading looks the same in every output.
// Strings are escaped as RFC 8259 wants (quote, backslash, control
// characters); non-ASCII UTF-8 passes unchanged. Members keep their order.
#pragma once

#include <json-glib/json-glib.h>

#include <string>

namespace dravik::common {

// The compact text of `node` (null: "null"). A non-finite double, which JSON
// cannot carry, is written as null.
std::string JsonText(JsonNode* node);

}  // namespace dravik::common
