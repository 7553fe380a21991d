// A reload in two phases, under both engines, against simulators on
// loopback: a reload whose last new line cannot start changes nothing (the
// kept line keeps its device list, no new line polls, the state shows the
// running fleet); the next reload applies, lets the fleet before it go
// (the devices' settings are the running fleet's own, shared), and the
// lines' device lists in the state follow every reload.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_input.h"
#include "dravikd/daemon.h"
#include "dravikd/fleet_file.h"
#include "dravikd/http/json_api.h"
#include "dravikd/http/metrics_page.h"
#include "tests/dravikd_core/daemon_test_support.h"
#include "tests/sim/sim_harness.h"

namespace dravik::daemon {
namespace {

using test_support::WaitFor;
using testing::SimProcess;
using testing::TempDir;

std::uint64_t Requests(SimProcess& sim, int function) {
  return test_support::SimRequests(sim, function);
}

// A device polled every 50 ms, reading register 0 of `kind` (and `more`
// points, as JSON, after it).
std::string Device(const std::string& name, const std::string& line, const char* kind,
                   const std::string& more = "") {
  return R"({"name": ")" + name + R"(", "line": ")" + line +
         R"(", "interval_ms": 50, "timeout_ms": 1000, "points": [{"name": "v", "kind": ")" + kind +
         R"(", "address": 0})" + more + "]}";
}

std::string Line(const std::string& name, const SimProcess& sim) {
  return R"({"name": ")" + name + R"(", "tcp": "127.0.0.1:)" + std::to_string(sim.port()) + "\"}";
}

std::string Fleet(const std::vector<std::string>& lines, const std::vector<std::string>& devices) {
  std::string out = R"({"lines": [)";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += (i > 0 ? ", " : "") + lines[i];
  }
  out += R"(], "devices": [)";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    out += (i > 0 ? ", " : "") + devices[i];
  }
  return out + "]}";
}

std::uint64_t Polls(Daemon& daemon, const std::string& device) {
  SnapshotOptions lean;
  lean.points = false;
  lean.errors = false;
  lean.device = device;
  const FleetSnapshot s = daemon.state().Snapshot(lean);
  return s.devices.empty() ? 0 : s.devices.front().counters.successes;
}

// Line name -> its device names, as the state shows them.
std::map<std::string, std::vector<std::string>> LineDevices(Daemon& daemon) {
  std::map<std::string, std::vector<std::string>> out;
  for (const LineSnapshot& l : daemon.state().Snapshot().lines) {
    out[l.name] = l.devices;
  }
  return out;
}

std::vector<std::string> DeviceNames(Daemon& daemon) {
  std::vector<std::string> out;
  for (const DeviceSnapshot& d : daemon.state().Snapshot().devices) {
    out.push_back(d.name);
  }
  return out;
}

class Reload : public ::testing::TestWithParam<DaemonOptions::Engine> {};

TEST_P(Reload, AReloadWhoseLastNewLineCannotStartChangesNothing) {
  SimProcess sim_a({"--control"});
  SimProcess sim_b({"--control"});
  SimProcess sim_c({"--control"});
  ASSERT_TRUE(sim_a.started() && sim_b.started() && sim_c.started());
  TempDir dir;
  const std::string a = Line("a", sim_a);
  const std::string b = Line("b", sim_b);
  const std::string c = Line("c", sim_c);
  const std::string path = dir.Write("fleet.json", Fleet({a}, {Device("m1", "a", "holding")}));

  auto refuse = std::make_shared<std::atomic<bool>>(true);
  DaemonOptions options;
  options.fleet_file = path;
  options.module = DRAVIK_MODULE_PATH;
  options.engine = GetParam();
  // Line c fails to start, and only after 300 ms (six of m1's intervals):
  // time enough for a line started before it to poll, were it given its
  // devices before the swap.
  options.refuse_start = [refuse](const LineSpec& l) {
    if (!refuse->load() || l.name != "c") {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
  ::dravik::daemon::Fleet fleet;
  std::string error;
  ASSERT_TRUE(LoadFleet(path, &fleet, &error)) << error;
  std::unique_ptr<Daemon> daemon = Daemon::Create(options, std::move(fleet), &error);
  ASSERT_NE(daemon, nullptr) << error;
  ASSERT_TRUE(daemon->Start(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Polls(*daemon, "m1") >= 2; }));

  // m2 joins the kept line a (and reads input registers, which only it
  // reads); new lines b and c, and c cannot start.
  (void)dir.Write("fleet.json",
                  Fleet({a, b, c}, {Device("m1", "a", "holding"), Device("m2", "a", "input"),
                                    Device("m3", "b", "holding"), Device("m4", "c", "holding")}));
  EXPECT_FALSE(daemon->Reload(&error));
  EXPECT_NE(error.find("line c"), std::string::npos) << error;
  // m1 keeps polling: ten more of its polls, and nothing else polled.
  const std::uint64_t before = Polls(*daemon, "m1");
  ASSERT_TRUE(WaitFor([&] { return Polls(*daemon, "m1") >= before + 10; }));
  EXPECT_EQ(Requests(sim_a, 4), 0U) << "m2 was polled on the kept line";
  EXPECT_EQ(Requests(sim_b, 3), 0U) << "the new line b polled";
  EXPECT_EQ(Requests(sim_c, 3), 0U) << "the new line c polled";
  EXPECT_EQ(LineDevices(*daemon), (std::map<std::string, std::vector<std::string>>{{"a", {"m1"}}}));
  EXPECT_EQ(DeviceNames(*daemon), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(daemon->fleet().lines.size(), 1U);
  {
    const ProcessSnapshot p = daemon->state().Snapshot().process;
    EXPECT_EQ(p.reloads, 0U);
    EXPECT_EQ(p.reload_failures, 1U);
    EXPECT_EQ(p.devices, 1U);
    EXPECT_EQ(p.lines, 1U);
  }

  // The same file once c can start: everything applies; m1 keeps its
  // counters, and line a's list in the state is the new one.
  refuse->store(false);
  const std::uint64_t kept = Polls(*daemon, "m1");
  const std::weak_ptr<const ::dravik::daemon::Fleet> first = daemon->running_fleet();
  ASSERT_TRUE(daemon->Reload(&error)) << error;
  // Every holder of the first fleet's settings has let them go: m1's
  // poller, kept, took the new fleet's (equal) copy; nothing else keeps the
  // fleet before the reload.
  EXPECT_TRUE(WaitFor([&] { return first.expired(); })) << "the fleet before the reload is kept";
  EXPECT_FALSE(daemon->running_fleet().expired());
  EXPECT_EQ(LineDevices(*daemon), (std::map<std::string, std::vector<std::string>>{
                                      {"a", {"m1", "m2"}}, {"b", {"m3"}}, {"c", {"m4"}}}));
  EXPECT_GE(Polls(*daemon, "m1"), kept);
  {
    // The API's lines[].devices and dravikd_line_devices show the new lists.
    const FleetSnapshot now = daemon->state().Snapshot();
    const std::string state = daemon::http::RenderState(now, "test");
    EXPECT_NE(state.find(R"("name":"a","kind":"tcp","endpoint":")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("devices":["m1","m2"],"exchanges")"), std::string::npos) << state;
    const std::string metrics = daemon::http::RenderMetrics(now, "test");
    EXPECT_NE(metrics.find("dravikd_line_devices{line=\"a\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("dravikd_line_devices{line=\"b\"} 1\n"), std::string::npos) << metrics;
  }
  ASSERT_TRUE(WaitFor([&] {
    return Polls(*daemon, "m2") >= 2 && Polls(*daemon, "m3") >= 2 && Polls(*daemon, "m4") >= 2;
  }));
  EXPECT_GT(Requests(sim_a, 4), 0U);
  EXPECT_GT(Requests(sim_b, 3), 0U);

  // m1 and line c leave; a keeps m2, the state's lists follow; m3 gains a
  // point and is another device (its record anew, with both points).
  (void)dir.Write(
      "fleet.json",
      Fleet({a, b}, {Device("m2", "a", "input"),
                     Device("m3", "b", "holding", R"(, {"name": "w", "address": 100})")}));
  ASSERT_TRUE(daemon->Reload(&error)) << error;
  {
    SnapshotOptions only_m3;
    only_m3.device = "m3";
    const FleetSnapshot s = daemon->state().Snapshot(only_m3);
    ASSERT_EQ(s.devices.size(), 1U);
    EXPECT_EQ(s.devices.front().points.size(), 2U);
    EXPECT_EQ(s.devices.front().requests_planned, 2U);
  }
  EXPECT_EQ(LineDevices(*daemon),
            (std::map<std::string, std::vector<std::string>>{{"a", {"m2"}}, {"b", {"m3"}}}));
  EXPECT_EQ(DeviceNames(*daemon), (std::vector<std::string>{"m2", "m3"}));
  const std::uint64_t c_after = Requests(sim_c, 3);
  const std::uint64_t m2 = Polls(*daemon, "m2");
  ASSERT_TRUE(WaitFor([&] { return Polls(*daemon, "m2") >= m2 + 5; }));
  EXPECT_EQ(Requests(sim_c, 3), c_after) << "line c still polls after it left the fleet";
  daemon->Stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, Reload,
                         ::testing::Values(DaemonOptions::Engine::kThreads,
                                           DaemonOptions::Engine::kEvents),
                         test_support::EngineName);

}  // namespace
}  // namespace dravik::daemon
