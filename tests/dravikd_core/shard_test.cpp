// --shard by line: a line's devices always share a shard, whatever their
// names; the shard of a line is a pure function of its name and N.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dravikd/fleet.h"
#include "dravikd/fleet_file.h"

namespace dravik::daemon {
namespace {

// FNV-1a, 64 bits, as documented: the split is the same on every machine
// and in every version that keeps the documentation.
TEST(Shard, NameHashIsFnv1a64) {
  const struct {
    const char* text;
    std::uint64_t hash;
  } kCases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NameHash(c.text), c.hash) << c.text;
  }
}

TEST(Shard, ALineGoesToItsNamesHashModuloNPlusOne) {
  for (const char* line : {"gw", "serial-1", "127.0.0.1:1502", "a"}) {
    for (const unsigned n : {1U, 2U, 3U, 7U, 1000U}) {
      const unsigned shard = ShardOfLine(line, n);
      EXPECT_EQ(shard, n == 1 ? 1U : static_cast<unsigned>(NameHash(line) % n) + 1)
          << line << " of " << n;
      EXPECT_GE(shard, 1U);
      EXPECT_LE(shard, n);
    }
  }
}

// Two devices whose names hash apart share a serial line, two others a TCP
// gateway. Each line, with all its devices,
// lands in exactly one of the N shards.
TEST(Shard, ALinesDevicesShareAShardAndEveryLineHasExactlyOne) {
  const std::string text = R"({
    "lines": [{"name": "rs485", "serial": "/dev/ttyUSB0"},
              {"name": "gw", "tcp": "127.0.0.1:1502"}],
    "devices": [
      {"name": "m1", "line": "rs485", "points": [{"name": "a", "address": 0}]},
      {"name": "m2", "line": "rs485", "points": [{"name": "a", "address": 0}]},
      {"name": "m3", "line": "gw", "points": [{"name": "a", "address": 0}]},
      {"name": "m4", "line": "gw", "points": [{"name": "a", "address": 0}]},
      {"name": "m5", "tcp": "127.0.0.1:1503", "points": [{"name": "a", "address": 0}]}]})";
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(ParseFleet(text, "fleet.json", &fleet, &error)) << error;
  for (const unsigned n : {2U, 3U, 5U}) {
    // The fixture shows the fault: by device name, each line would split.
    if (n == 2) {
      ASSERT_NE(NameHash("m1") % n, NameHash("m2") % n) << "m1 and m2 hash apart";
      ASSERT_NE(NameHash("m3") % n, NameHash("m4") % n) << "m3 and m4 hash apart";
    }
    std::multiset<std::string> lines_seen;
    std::multiset<std::string> devices_seen;
    for (unsigned k = 1; k <= n; ++k) {
      Fleet shard = fleet;
      KeepShard(&shard, k, n);
      for (const LineSpec& line : shard.lines) {
        lines_seen.insert(line.name);
        EXPECT_EQ(ShardOfLine(line.name, n), k) << line.name;
        for (const std::size_t di : line.devices) {
          ASSERT_LT(di, shard.devices.size());
          EXPECT_EQ(shard.devices[di].line, line.name);
          devices_seen.insert(shard.devices[di].name);
        }
      }
      // Every device kept belongs to a kept line, in the file's order.
      std::size_t on_lines = 0;
      for (const LineSpec& line : shard.lines) {
        on_lines += line.devices.size();
      }
      EXPECT_EQ(on_lines, shard.devices.size());
      for (std::size_t i = 1; i < shard.devices.size(); ++i) {
        EXPECT_LT(shard.devices[i - 1].name, shard.devices[i].name);
      }
      EXPECT_EQ(shard.devices_in_file, 5U);
    }
    EXPECT_EQ(lines_seen, (std::multiset<std::string>{"127.0.0.1:1503", "gw", "rs485"}))
        << "N = " << n;
    EXPECT_EQ(devices_seen, (std::multiset<std::string>{"m1", "m2", "m3", "m4", "m5"}))
        << "N = " << n;
  }
}

TEST(Shard, OneShardKeepsTheWholeFleet) {
  const std::string text = R"({"devices": [
      {"name": "m1", "tcp": "127.0.0.1:1502", "points": [{"name": "a", "address": 0}]},
      {"name": "m2", "tcp": "127.0.0.1:1503", "points": [{"name": "a", "address": 0}]}]})";
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(ParseFleet(text, "fleet.json", &fleet, &error)) << error;
  KeepShard(&fleet, 1, 1);
  EXPECT_EQ(fleet.lines.size(), 2U);
  EXPECT_EQ(fleet.devices.size(), 2U);
}

}  // namespace
}  // namespace dravik::daemon
