// Filtered snapshots: the page of devices a DeviceFilter picks, counted
// over the whole fleet, copied as the options ask, in the fleet's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravikd/fleet_state.h"

namespace dravik::daemon {
namespace {

// Six devices on two lines, one of each health and two backing off; each
// with a point and its history.
void LoadFleet(FleetState& state) {
  struct Made {
    const char* name;
    const char* line;
    DeviceHealth health;
  };
  const Made made[] = {
      {"a", "north", DeviceHealth::kOk},      {"b", "north", DeviceHealth::kFailing},
      {"c", "south", DeviceHealth::kBackoff}, {"d", "south", DeviceHealth::kStarting},
      {"e", "north", DeviceHealth::kBackoff}, {"f", "south", DeviceHealth::kOk},
  };
  std::vector<std::shared_ptr<DeviceRecord>> devices;
  for (const auto& m : made) {
    DeviceSnapshot d;
    d.name = m.name;
    d.line = m.line;
    d.health = m.health;
    d.counters.polls = 4;
    PointState p;
    p.name = "t";
    d.points.push_back(p);
    auto record = std::make_shared<DeviceRecord>(d, 8, 4);
    record->Update([](DeviceLive& live) {
      const PointSample sample{1.0, 2.0, 0};
      live.history.Push(0, {&sample, 1});
    });
    devices.push_back(record);
  }
  std::vector<std::shared_ptr<LineRecord>> lines;
  for (const char* name : {"north", "south"}) {
    LineSnapshot l;
    l.name = name;
    lines.push_back(std::make_shared<LineRecord>(l));
  }
  state.SetFleet(lines, devices, nullptr);
}

std::string Names(const FleetSnapshot& s) {
  std::string out;
  for (const auto& d : s.devices) {
    out += d.name;
  }
  return out;
}

struct FilterCase {
  const char* device;
  const char* line;
  bool failing;
  std::size_t offset;
  std::size_t limit;
  const char* page;
  std::size_t matched;
};

TEST(FleetFilter, PicksCountsAndPages) {
  const FilterCase cases[] = {
      {"", "", false, 0, SIZE_MAX, "abcdef", 0},  // no condition: the whole snapshot
      {"c", "", false, 0, SIZE_MAX, "c", 1},
      {"zz", "", false, 0, SIZE_MAX, "", 0},
      {"", "north", false, 0, SIZE_MAX, "abe", 3},
      {"", "south", false, 0, SIZE_MAX, "cdf", 3},
      {"", "", true, 0, SIZE_MAX, "bce", 3},  // failing and backing off, not starting
      {"", "north", true, 0, SIZE_MAX, "be", 2},
      {"a", "", true, 0, SIZE_MAX, "", 0},
      {"a", "south", false, 0, SIZE_MAX, "", 0},
      {"", "", false, 0, 2, "ab", 6},
      {"", "", false, 2, 2, "cd", 6},
      {"", "", false, 4, 2, "ef", 6},
      {"", "", false, 5, 2, "f", 6},
      {"", "", false, 6, 2, "", 6},
      {"", "", false, 60, 2, "", 6},
      {"", "", false, 1, 0, "", 6},
      {"", "", true, 1, 1, "c", 3},
      {"", "", true, 2, 5, "e", 3},
  };
  FleetState state;
  LoadFleet(state);
  for (const auto& c : cases) {
    DeviceFilter f;
    f.device = c.device;
    f.line = c.line;
    f.failing_only = c.failing;
    f.offset = c.offset;
    f.limit = c.limit;
    const std::string label = std::string(c.device) + "|" + c.line + "|" +
                              std::to_string(c.failing) + "|" + std::to_string(c.offset) + "|" +
                              std::to_string(c.limit);
    const FleetSnapshot s = state.Snapshot({}, f);
    EXPECT_EQ(Names(s), c.page) << label;
    EXPECT_EQ(s.devices_matched, c.matched) << label;
    // The rest of the snapshot is there whatever the filter.
    EXPECT_EQ(s.lines.size(), 2U) << label;
    EXPECT_EQ(s.process.devices, 6U) << label;
  }
  // And the next snapshot, unfiltered, is the whole fleet again.
  EXPECT_EQ(Names(state.Snapshot()), "abcdef");
}

TEST(FleetFilter, CopiesThePageAsTheOptionsAsk) {
  FleetState state;
  LoadFleet(state);
  DeviceFilter f;
  f.line = "south";
  SnapshotOptions bare;
  bare.points = false;
  FleetSnapshot s = state.Snapshot(bare, f);
  ASSERT_EQ(s.devices.size(), 3U);
  EXPECT_TRUE(s.devices[0].points.empty());
  EXPECT_EQ(s.devices[0].counters.polls, 4U);
  s = state.Snapshot({}, f);
  ASSERT_EQ(s.devices[0].points.size(), 1U);
  ASSERT_EQ(s.devices[0].points[0].history.size(), 1U);
  EXPECT_EQ(s.devices[0].points[0].history[0].value, 2.0);
  // The devices' own option is left to the filter: it does not narrow a page.
  SnapshotOptions named;
  named.device = "a";
  EXPECT_EQ(Names(state.Snapshot(named, f)), "cdf");
}

}  // namespace
}  // namespace dravik::daemon
