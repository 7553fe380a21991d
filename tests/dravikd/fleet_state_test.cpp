// The state model: bounded rings, the latency buckets, snapshots with and
// without points, and copies taken while a line thread writes.
#include "dravikd/fleet_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik::daemon {
namespace {

DeviceSnapshot Device(const std::string& name, int points) {
  DeviceSnapshot d;
  d.name = name;
  d.line = "line-" + name;
  for (int i = 0; i < points; ++i) {
    PointState p;
    p.name = std::to_string(i).insert(0, 1, 'p');
    d.points.push_back(p);
  }
  return d;
}

TEST(FleetState, RingKeepsTheLastItemsOldestFirst) {
  const struct {
    std::size_t capacity;
    int pushed;
    std::vector<int> kept;
  } cases[] = {
      {3, 0, {}}, {3, 2, {0, 1}}, {3, 3, {0, 1, 2}}, {3, 7, {4, 5, 6}}, {1, 5, {4}}, {0, 4, {}},
  };
  for (const auto& c : cases) {
    Ring<int> ring(c.capacity);
    for (int i = 0; i < c.pushed; ++i) {
      ring.Push(i);
    }
    EXPECT_EQ(ring.Items(), c.kept) << c.capacity << " " << c.pushed;
    EXPECT_EQ(ring.size(), c.kept.size());
  }
}

TEST(FleetState, LatencyGoesIntoItsBucket) {
  LatencyHistogram h;
  const struct {
    double seconds;
    std::size_t bucket;
  } cases[] = {{0.0, 0}, {0.0005, 0}, {0.0006, 1}, {0.003, 3}, {0.05, 6}, {5.0, 12}, {9.0, 13}};
  for (const auto& c : cases) {
    const auto before = h.counts[c.bucket];
    h.Add(c.seconds);
    EXPECT_EQ(h.counts[c.bucket], before + 1) << c.seconds;
  }
  EXPECT_EQ(h.count, std::size(cases));
  EXPECT_DOUBLE_EQ(h.sum_s, 0.0005 + 0.0006 + 0.003 + 0.05 + 5.0 + 9.0);
}

TEST(FleetState, SnapshotCopiesWhatIsAsked) {
  FleetState state;
  auto a = std::make_shared<DeviceRecord>(Device("a", 2), 4, 2);
  auto b = std::make_shared<DeviceRecord>(Device("b", 1), 4, 2);
  LineSnapshot line;
  line.name = "l";
  state.SetFleet({std::make_shared<LineRecord>(line)}, {a, b}, [] { return std::string("{}"); });
  const std::uint64_t before = state.generation();
  a->Update([](DeviceLive& live) {
    for (int i = 0; i < 6; ++i) {
      const PointSample s{double(i), double(10 * i), 0};
      live.history.Push(1, {&s, 1});
    }
    live.errors.Push(RecentError{1.0, 104, "receive timeout", "x03 0+2", ""});
    live.errors.Push(RecentError{2.0, 14, "bad CRC", "x03 0+2", ""});
    live.errors.Push(RecentError{3.0, 15, "device exception", "x03 0+2", "exception 2"});
    live.device.counters.polls = 6;
    live.points[1].has_value = true;
  });
  EXPECT_GT(state.generation(), before);

  const FleetSnapshot all = state.Snapshot();
  ASSERT_EQ(all.devices.size(), 2U);
  EXPECT_EQ(all.process.devices, 2U);
  EXPECT_EQ(all.plan_json(), "{}");
  const DeviceSnapshot& da = all.devices[0];
  EXPECT_EQ(da.counters.polls, 6U);
  ASSERT_EQ(da.points.size(), 2U);
  EXPECT_TRUE(da.points[1].has_value);
  ASSERT_EQ(da.points[1].history.size(), 4U);
  EXPECT_EQ(da.points[1].history.front().value, 20.0);
  EXPECT_EQ(da.points[1].history.back().value, 50.0);
  ASSERT_EQ(da.recent_errors.size(), 2U);
  EXPECT_EQ(da.recent_errors[0].status_name, "bad CRC");

  SnapshotOptions lean;
  lean.points = false;
  lean.errors = false;
  lean.device = "a";
  const FleetSnapshot one = state.Snapshot(lean);
  ASSERT_EQ(one.devices.size(), 1U);
  EXPECT_EQ(one.devices[0].name, "a");
  EXPECT_TRUE(one.devices[0].points.empty());
  EXPECT_TRUE(one.devices[0].recent_errors.empty());
  EXPECT_EQ(one.devices[0].counters.polls, 6U);
}

// A reader never sees a record half written: the writer keeps two counters
// equal inside each update.
// Records of devices with the same points (name, unit, type, kind of each,
// in order) share one description; any difference makes another, each
// snapshot shows its own record's; descriptions no record holds are
// forgotten, the table bounded however many came and went.
TEST(FleetState, RecordsWithTheSamePointsShareOneDescription) {
  const auto with = [](const std::string& name, const char* unit, const char* type) {
    DeviceSnapshot d = Device(name, 2);
    d.points[1].unit = unit;
    d.points[1].type = type;
    return d;
  };
  const std::size_t before = PointDescriptionsHeld();
  const struct {
    const char* what;
    DeviceSnapshot device;
    std::size_t held;  // descriptions more than before, after this record
  } cases[] = {
      {"first", with("a", "V", "u16"), 1},        {"the same points", with("b", "V", "u16"), 1},
      {"another unit", with("c", "A", "u16"), 2}, {"another type", with("d", "V", "f32"), 3},
      {"a point more", Device("e", 3), 4},        {"the same as c", with("f", "A", "u16"), 4},
  };
  std::vector<std::shared_ptr<DeviceRecord>> records;
  for (const auto& c : cases) {
    records.push_back(std::make_shared<DeviceRecord>(c.device, 4, 2));
    EXPECT_EQ(PointDescriptionsHeld() - before, c.held) << c.what;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DeviceSnapshot copy = records[i]->Copy(SnapshotOptions{});
    const DeviceSnapshot& want = cases[i].device;
    ASSERT_EQ(copy.points.size(), want.points.size()) << cases[i].what;
    for (std::size_t p = 0; p < copy.points.size(); ++p) {
      EXPECT_EQ(copy.points[p].name, want.points[p].name) << cases[i].what;
      EXPECT_EQ(copy.points[p].unit, want.points[p].unit) << cases[i].what;
      EXPECT_EQ(copy.points[p].type, want.points[p].type) << cases[i].what;
    }
  }
  records.clear();
  for (int i = 0; i < 300; ++i) {
    (void)std::make_shared<DeviceRecord>(Device("n", 1 + i), 0, 0);
  }
  EXPECT_LE(PointDescriptionsHeld(), 64U);
}

TEST(FleetState, SnapshotsWhileAThreadWritesAreConsistent) {
  FleetState state;
  auto a = std::make_shared<DeviceRecord>(Device("a", 1), 8, 4);
  state.SetFleet({}, {a}, nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      a->Update([](DeviceLive& live) {
        ++live.device.counters.polls;
        const PointSample s{0.0, double(live.device.counters.polls), 0};
        live.history.Push(0, {&s, 1});
        ++live.device.counters.successes;
      });
    }
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    const FleetSnapshot s = state.Snapshot();
    const auto& c = s.devices[0].counters;
    ASSERT_EQ(c.polls, c.successes);
    ASSERT_GE(c.polls, last);
    last = c.polls;
    if (!s.devices[0].points[0].history.empty()) {
      ASSERT_EQ(s.devices[0].points[0].history.back().value, double(c.polls));
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace dravik::daemon
