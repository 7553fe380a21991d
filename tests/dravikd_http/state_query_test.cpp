// The state document's query, read into a filter and a page: every
// parameter, its bounds and the answers to what is wrong.
#include "dravikd/http/state_query.h"

#include <gtest/gtest.h>

namespace dravik::daemon::http {
namespace {

struct QueryCase {
  const char* raw;  // null: no query at all
  bool ok;
  const char* error;  // part of the reason, for the refused ones
  bool filtered;
  const char* device;
  const char* line;
  bool failing;
  std::size_t offset;
  std::size_t limit;
};

TEST(StateQuery, ReadsEachParameterWithinItsBounds) {
  constexpr std::size_t kAll = SIZE_MAX;
  const QueryCase cases[] = {
      {nullptr, true, "", false, "", "", false, 0, kAll},
      {"", true, "", false, "", "", false, 0, kAll},
      {"device=pump", true, "", true, "pump", "", false, 0, 100},
      {"device=boiler%20%22B1%22", true, "", true, "boiler \"B1\"", "", false, 0, 100},
      {"device=a+b", true, "", true, "a b", "", false, 0, 100},
      {"line=gw-1&failing=1", true, "", true, "", "gw-1", true, 0, 100},
      {"failing=0", true, "", true, "", "", false, 0, 100},
      {"limit=0", true, "", true, "", "", false, 0, 0},
      {"limit=1000&offset=1000000000", true, "", true, "", "", false, 1000000000, 1000},
      {"offset=7&limit=3", true, "", true, "", "", false, 7, 3},
      {"device=", false, "device= needs a device's name", false, "", "", false, 0, 0},
      {"line=", false, "line= needs a line's name", false, "", "", false, 0, 0},
      {"failing=yes", false, "failing= takes 1", false, "", "", false, 0, 0},
      {"failing=", false, "failing= takes 1", false, "", "", false, 0, 0},
      {"limit=1001", false, "limit= takes a whole number of devices from 0 to 1000", false, "", "",
       false, 0, 0},
      {"limit=-1", false, "limit= takes", false, "", "", false, 0, 0},
      {"limit=1e3", false, "limit= takes", false, "", "", false, 0, 0},
      {"limit=", false, "limit= takes", false, "", "", false, 0, 0},
      {"limit=+5", false, "limit= takes", false, "", "", false, 0, 0},
      {"offset=1000000001", false, "offset= takes a whole number from 0 to", false, "", "", false,
       0, 0},
      {"offset=99999999999999999999999", false, "offset= takes", false, "", "", false, 0, 0},
      {"colour=red", false, "unknown query parameter \"colour\"", false, "", "", false, 0, 0},
      {"limit=1&limit=2", false, "limit= is given twice", false, "", "", false, 0, 0},
      {"device=%00", false, "not well formed", false, "", "", false, 0, 0},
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
