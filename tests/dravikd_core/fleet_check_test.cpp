// `dravikd --check`'s warning of two devices on one endpoint that read the
// same registers: the module fixes the unit identifier, so they are one
// device read twice. A table of fleets: which pairs warn, and what about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravikd/fleet_check.h"
#include "dravikd/fleet_file.h"

namespace dravik::daemon {
namespace {

std::vector<std::string> WarningsOf(const std::string& devices) {
  const std::string text = R"({"lines": [{"name": "gw", "tcp": "127.0.0.1:1502"},
      {"name": "other", "tcp": "127.0.0.1:1503"},
      {"name": "bus", "serial": "/dev/null", "baud": 9600}], "devices": [)" +
                           devices + "]}";
  Fleet fleet;
  std::string error;
  EXPECT_TRUE(ParseFleet(text, "fleet.json", &fleet, &error)) << error;
  return SharedEndpointWarnings(fleet);
}

TEST(SharedEndpoint, WarnsOnlyForTheSameRegistersOnOneLine) {
  const struct {
    const char* devices;
    std::vector<std::string> warnings;  // substrings, one per expected warning
  } cases[] = {
      // The example fleet's old mistake: two meters, one gateway, one template.
      {R"({"name": "m1", "line": "gw", "points": [{"name": "v", "address": 0, "type": "f32"}]},
          {"name": "m2", "line": "gw", "points": [{"name": "v", "address": 0, "type": "f32"}]})",
       {"devices m1 and m2 share line gw (tcp 127.0.0.1:1502) and both read holding registers 0 "
        "to 1"}},
      // Overlapping by one register: a u32 at 10 and a u16 at 11.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 10, "type": "u32"}]},
          {"name": "b", "line": "gw", "points": [{"name": "y", "address": 11}]})",
       {"holding registers 11 to 11"}},
      // Side by side, not overlapping: no warning.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 10, "type": "u32"}]},
          {"name": "b", "line": "gw", "points": [{"name": "y", "address": 12}]})",
       {}},
      // The same address in holding and input registers: different registers.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 0}]},
          {"name": "b", "line": "gw", "points": [{"name": "y", "kind": "input", "address": 0}]})",
       {}},
      // The same registers on two lines: two devices.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 0}]},
          {"name": "b", "line": "other", "points": [{"name": "x", "address": 0}]})",
       {}},
      // A device's own "tcp" endpoint shared with a named line is that line.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 0}]},
          {"name": "b", "tcp": "127.0.0.1:1502", "points": [{"name": "x", "address": 0}]})",
       {"devices a and b share line gw"}},
      // A serial port is one endpoint too.
      {R"({"name": "a", "line": "bus", "points": [{"name": "x", "kind": "input", "address": 5}]},
          {"name": "b", "line": "bus", "points": [{"name": "x", "kind": "input", "address": 5}]})",
       {"input registers 5 to 5"}},
      // File records: the same record and register; another record is apart.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "kind": "file", "file": 2,
            "record": 7, "register": 1}]},
          {"name": "b", "line": "gw", "points": [{"name": "y", "kind": "file", "file": 2,
            "record": 7, "register": 1, "type": "u32"}]},
          {"name": "c", "line": "gw", "points": [{"name": "z", "kind": "file", "file": 2,
            "record": 8, "register": 1}]})",
       {"devices a and b share line gw (tcp 127.0.0.1:1502) and both read file 2 records 7:1 to "
        "7:1"}},
      // Three devices on one endpoint, all the same: every pair.
      {R"({"name": "a", "line": "gw", "points": [{"name": "x", "address": 3}]},
          {"name": "b", "line": "gw", "points": [{"name": "x", "address": 3}]},
          {"name": "c", "line": "gw", "points": [{"name": "x", "address": 3}]})",
       {"devices a and b", "devices a and c", "devices b and c"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = WarningsOf(c.devices);
    ASSERT_EQ(got.size(), c.warnings.size()) << c.devices;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
      EXPECT_NE(got[i].find("one endpoint is one device"), std::string::npos) << got[i];
    }
  }
}

}  // namespace
}  // namespace dravik::daemon
