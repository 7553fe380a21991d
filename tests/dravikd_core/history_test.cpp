// A device's history as the daemon keeps it, under both engines, against a
// simulator on loopback: one row per poll of each request, each point's
// samples kept as configured (history 0, 1, 4 and more than the test
// polls), a request that fails (its points' samples carry its status, the
// other request's do not), and a reload that keeps an unchanged device's
// history and starts a changed one's anew.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dravikd/daemon.h"
#include "dravikd/fleet_file.h"
#include "hostlib/host_status.h"
#include "tests/dravikd_core/daemon_test_support.h"
#include "tests/sim/sim_harness.h"

namespace dravik::daemon {
namespace {

using test_support::WaitFor;
using testing::SimProcess;
using testing::TempDir;

// Holding registers 0, 1 and 2 merged into one request, input register 5
// in another; `more` adds points. The simulator's holding registers hold
// their address, its input registers 65535 minus it.
std::string FleetText(std::uint16_t port, int history, const std::string& more = "") {
  return R"({"history": )" + std::to_string(history) +
         R"(, "lines": [{"name": "l", "tcp": "127.0.0.1:)" + std::to_string(port) +
         R"("}], "devices": [{"name": "m", "line": "l", "interval_ms": 50, "timeout_ms": 1000,
           "retries": 0, "points": [{"name": "a", "kind": "holding", "address": 0},
           {"name": "b", "kind": "holding", "address": 1},
           {"name": "c", "kind": "holding", "address": 2},
           {"name": "i", "kind": "input", "address": 5})" +
         more + "]}]}";
}

DeviceSnapshot Device(Daemon& daemon) {
  SnapshotOptions one;
  one.device = "m";
  const FleetSnapshot s = daemon.state().Snapshot(one);
  return s.devices.empty() ? DeviceSnapshot{} : s.devices.front();
}

// What holds for every snapshot: each point's history as long as the ring
// allows; the holding points' samples row by row the same time and status;
// a failed sample without a value, a good one with the register's; the
// newest sample the point's state.
void ExpectConsistent(const DeviceSnapshot& d, std::size_t history, const std::string& what) {
  ASSERT_EQ(d.points.size(), 4U) << what;
  const std::size_t polls = d.counters.polls;
  const double want_values[] = {0, 1, 2, 65530};
  for (std::size_t p = 0; p < 4; ++p) {
    const PointState& point = d.points[p];
    ASSERT_EQ(point.history.size(), std::min(history, polls)) << what << " " << point.name;
    for (std::size_t k = 0; k < point.history.size(); ++k) {
      const PointSample& s = point.history[k];
      if (k > 0) {
        EXPECT_GT(s.time, point.history[k - 1].time) << what << " " << point.name << " " << k;
      }
      if (p < 3) {
        EXPECT_EQ(s.time, d.points[0].history[k].time) << what << " " << point.name << " " << k;
        EXPECT_EQ(s.status, d.points[0].history[k].status) << what << " " << point.name;
      }
      if (s.status == 0) {
        EXPECT_EQ(s.value, want_values[p]) << what << " " << point.name << " " << k;
      } else {
        EXPECT_TRUE(std::isnan(s.value)) << what << " " << point.name << " " << k;
      }
    }
    // The state's name of the status is the host's for it ("ok", "device
    // busy"), from the first poll on.
    EXPECT_EQ(point.status_name, host::StatusName(point.status)) << what << " " << point.name;
    if (!point.history.empty()) {
      EXPECT_EQ(point.history.back().status, point.status) << what << " " << point.name;
      if (point.status == 0) {
        EXPECT_EQ(point.history.back().time, point.value_time) << what << " " << point.name;
      }
    }
  }
}

std::size_t Failed(const PointState& p) {
  std::size_t n = 0;
  for (const PointSample& s : p.history) {
    n += s.status != 0 ? 1 : 0;
  }
  return n;
}

class History : public ::testing::TestWithParam<DaemonOptions::Engine> {};

TEST_P(History, EachPointKeepsItsSamplesAsConfiguredThroughAFailingRequest) {
  const struct {
    int history;
    bool all_kept;  // larger than the polls of the test
  } cases[] = {{0, false}, {1, false}, {4, false}, {200, true}};
  for (const auto& c : cases) {
    const std::string what = "history " + std::to_string(c.history);
    SimProcess sim({"--control"});
    ASSERT_TRUE(sim.started());
    TempDir dir;
    const std::string path = dir.Write("fleet.json", FleetText(sim.port(), c.history));
    std::unique_ptr<Daemon> daemon = test_support::StartDaemon(path, GetParam());
    ASSERT_NE(daemon, nullptr) << what;
    ASSERT_TRUE(WaitFor([&] { return Device(*daemon).counters.successes >= 3; })) << what;
    // The next two x03 answers are "busy": two polls whose first request
    // fails and whose second is answered.
    ASSERT_EQ(sim.Command("fault busy,fn=3,count=2"), "ok");
    ASSERT_TRUE(WaitFor([&] {
      const DeviceSnapshot d = Device(*daemon);
      return d.counters.request_failures >= 2 && d.counters.successes >= 6;
    })) << what;
    const DeviceSnapshot d = Device(*daemon);
    ExpectConsistent(d, static_cast<std::size_t>(c.history), what);
    EXPECT_EQ(d.counters.request_failures, 2U) << what;
    EXPECT_EQ(Failed(d.points[3]), 0U) << what << ": the input request never failed";
    if (c.all_kept) {
      for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(Failed(d.points[p]), 2U) << what << " " << d.points[p].name;
      }
      for (const PointSample& s : d.points[0].history) {
        EXPECT_TRUE(s.status == 0 || s.status == DRAVIK_E_BUSY) << s.status;
      }
    }
    daemon->Stop();
  }
}

TEST_P(History, AReloadKeepsAnUnchangedDevicesHistoryAndStartsAChangedOnesAnew) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started());
  TempDir dir;
  const std::string path = dir.Write("fleet.json", FleetText(sim.port(), 200));
  std::unique_ptr<Daemon> daemon = test_support::StartDaemon(path, GetParam());
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Device(*daemon).counters.successes >= 3; }));

  const struct {
    const char* what;
    std::string text;
    bool kept;
  } reloads[] = {
      {"the same file", FleetText(sim.port(), 200), true},
      {"a point more", FleetText(sim.port(), 200, R"(, {"name": "e", "address": 9})"), false},
  };
  for (const auto& r : reloads) {
    const DeviceSnapshot before = Device(*daemon);
    ASSERT_FALSE(before.points.empty() || before.points[0].history.empty()) << r.what;
    (void)dir.Write("fleet.json", r.text);
    std::string error;
    ASSERT_TRUE(daemon->Reload(&error)) << r.what << ": " << error;
    ASSERT_TRUE(WaitFor([&] {
      const DeviceSnapshot d = Device(*daemon);
      return !d.points.empty() && !d.points[0].history.empty() &&
             d.points[0].history.back().time > before.points[0].history.back().time;
    })) << r.what;
    const DeviceSnapshot after = Device(*daemon);
    const std::vector<PointSample>& was = before.points[0].history;
    const std::vector<PointSample>& now = after.points[0].history;
    if (r.kept) {
      ASSERT_GT(now.size(), was.size()) << r.what;
      for (std::size_t k = 0; k < was.size(); ++k) {
        EXPECT_EQ(now[k].time, was[k].time) << r.what << " " << k;
      }
      ExpectConsistent(after, 200, r.what);
    } else {
      EXPECT_GT(now.front().time, was.back().time) << r.what << ": the old samples stayed";
      EXPECT_EQ(now.size(), after.counters.polls) << r.what;
      ASSERT_EQ(after.points.size(), 5U);
      EXPECT_EQ(after.points[4].history.size(), now.size()) << r.what;
    }
  }
  daemon->Stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, History,
                         ::testing::Values(DaemonOptions::Engine::kThreads,
                                           DaemonOptions::Engine::kEvents),
                         test_support::EngineName);

}  // namespace
}  // namespace dravik::daemon
