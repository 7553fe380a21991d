// The state document's query, read into a filter and a page: every
// parameter, its bounds and the answers to what is wrong.
#include "dravikd/http/state_query.h"

#include <gtest/gtest.h>

namespace dravik::daemon::http {
namespace {

struct QueryCase {
  const char* raw;    // null: no query at all
  const char* error;  // part of the reason, for the refused ones
  const char* device;
  const char* line;
  std::size_t offset;
  std::size_t limit;
  bool ok;
  bool filtered;
  bool failing;
};

TEST(StateQuery, ReadsEachParameterWithinItsBounds) {
  constexpr std::size_t kAll = SIZE_MAX;
  const QueryCase cases[] = {
      {nullptr, "", "", "", 0, kAll, true, false, false},
      {"", "", "", "", 0, kAll, true, false, false},
      {"device=pump", "", "pump", "", 0, 100, true, true, false},
      {"device=boiler%20%22B1%22", "", "boiler \"B1\"", "", 0, 100, true, true, false},
      {"device=a+b", "", "a b", "", 0, 100, true, true, false},
      {"line=gw-1&failing=1", "", "", "gw-1", 0, 100, true, true, true},
      {"failing=0", "", "", "", 0, 100, true, true, false},
      {"limit=0", "", "", "", 0, 0, true, true, false},
      {"limit=1000&offset=1000000000", "", "", "", 1000000000, 1000, true, true, false},
      {"offset=7&limit=3", "", "", "", 7, 3, true, true, false},
      {"device=", "device= needs a device's name", "", "", 0, 0, false, false, false},
      {"line=", "line= needs a line's name", "", "", 0, 0, false, false, false},
      {"failing=yes", "failing= takes 1", "", "", 0, 0, false, false, false},
      {"failing=", "failing= takes 1", "", "", 0, 0, false, false, false},
      {"limit=1001", "limit= takes a whole number of devices from 0 to 1000", "", "", 0, 0, false,
       false, false},
      {"limit=-1", "limit= takes", "", "", 0, 0, false, false, false},
      {"limit=1e3", "limit= takes", "", "", 0, 0, false, false, false},
      {"limit=", "limit= takes", "", "", 0, 0, false, false, false},
      {"limit=+5", "limit= takes", "", "", 0, 0, false, false, false},
      {"offset=1000000001", "offset= takes a whole number from 0 to", "", "", 0, 0, false, false,
       false},
      {"offset=99999999999999999999999", "offset= takes", "", "", 0, 0, false, false, false},
      {"colour=red", "unknown query parameter \"colour\"", "", "", 0, 0, false, false, false},
      {"limit=1&limit=2", "limit= is given twice", "", "", 0, 0, false, false, false},
      {"device=%00", "not well formed", "", "", 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.raw != nullptr ? c.raw : "(none)";
    StateQuery query;
    std::string error;
    ASSERT_EQ(ParseStateQuery(c.raw, &query, &error), c.ok) << label << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << label << ": " << error;
      continue;
    }
    EXPECT_EQ(query.filtered, c.filtered) << label;
    EXPECT_EQ(query.filter.device, c.device) << label;
    EXPECT_EQ(query.filter.line, c.line) << label;
    EXPECT_EQ(query.filter.failing_only, c.failing) << label;
    EXPECT_EQ(query.filter.offset, c.offset) << label;
    EXPECT_EQ(query.filter.limit, c.limit) << label;
    EXPECT_EQ(query.filter.Any(), c.filtered) << label;
  }
}

TEST(StateQuery, TheNextPageKeepsTheConditionsEscaped) {
  StateQuery query;
  std::string error;
  ASSERT_TRUE(ParseStateQuery("failing=1&line=gw%201&device=a%26b&limit=5", &query, &error));
  EXPECT_EQ(StatePageLink(query, 5),
            "/api/v1/state?device=a%26b&line=gw%201&failing=1&limit=5&offset=5");
  // Read back, the link asks for the same devices, one page on.
  StateQuery next;
  const std::string link = StatePageLink(query, 5);
  ASSERT_TRUE(ParseStateQuery(link.substr(link.find('?') + 1).c_str(), &next, &error)) << error;
  EXPECT_EQ(next.filter.device, "a&b");
  EXPECT_EQ(next.filter.line, "gw 1");
  EXPECT_TRUE(next.filter.failing_only);
  EXPECT_EQ(next.filter.offset, 5U);
  EXPECT_EQ(next.filter.limit, 5U);
}

}  // namespace
}  // namespace dravik::daemon::http
