// How many event loops the events engine starts: as many as the requests
// of the lines on loops need, no more than the CPUs dravikd may run on and
// four; a reload that raises the requests adds loops.
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dravikd/daemon.h"
#include "dravikd/fleet_file.h"
#include "tests/dravikd_core/daemon_test_support.h"
#include "tests/sim/sim_harness.h"

namespace dravik::daemon {
namespace {

using testing::SimProcess;
using testing::TempDir;

TEST(EventLoops, OnePerFourThousandRequestsASecondAtMostOnePerCpuAndFour) {
  struct Case {
    LoopDemand demand;
    int cpus;
    std::size_t loops;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 2, 0},          // no line on a loop: no loop
      {{1, 0}, 2, 1},          // lines whose devices read nothing still need one
      {{1000, 1000}, 2, 1},    // 1,000 devices at 1 Hz: one loop, not two
      {{4000, 4000}, 2, 1},    //
      {{4001, 4001}, 2, 2},    //
      {{10000, 10000}, 2, 2},  // the CPUs bound it
      {{10000, 10000}, 8, 3},  //
      {{10000, 10000}, 1, 1},  //
      {{100, 100000}, 16, 4},  // and four
      {{1000, 1000}, 0, 1},    // an affinity that could not be read
      {{10, 4000.5}, 4, 2},    // any share of a loop's requests more is a loop more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.demand.lines) + " lines, " +
                 std::to_string(c.demand.requests_per_s) + " requests/s, " +
                 std::to_string(c.cpus) + " CPUs");
    EXPECT_EQ(EventLoopsFor(c.demand, c.cpus), c.loops);
  }
}

// Every request of every device of the lines that can run on a loop, each
// at its interval; a serial line keeps a thread and is not counted.
TEST(EventLoops, TheDemandCountsTheRequestsOfTheLinesOnLoopsOnly) {
  const std::string text = R"({
    "lines": [{"name": "bus1", "serial": "/dev/ttyUSB0", "baud": 19200, "format": "8E1"}],
    "devices": [
      {"name": "one", "tcp": "127.0.0.1:1502", "interval_ms": 1000, "points": [
        {"name": "a", "address": 0}, {"name": "b", "address": 1}]},
      {"name": "two", "tcp": "127.0.0.1:1503", "interval_ms": 500, "points": [
        {"name": "a", "address": 0}, {"name": "b", "address": 5000},
        {"name": "c", "kind": "input", "address": 0}]},
      {"name": "serial", "line": "bus1", "protocol": 1, "interval_ms": 100, "points": [
        {"name": "a", "address": 0}]}
    ]})";
  Fleet fleet;
  std::string error;
  ASSERT_TRUE(ParseFleet(text, "test", &fleet, &error)) << error;
  // one: 1 request a second; two: 3 requests every half second.
  EXPECT_EQ(LoopDemandOf(fleet), (LoopDemand{2, 7.0}));
}

// The test's thread on two CPUs while the daemon starts and reloads (when
// the machine has two).
class TwoCpus {
 public:
  TwoCpus() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &two);
        ++taken;
      }
    }
    enough_ = taken == 2;
    sched_setaffinity(0, sizeof(two), &two);
  }
  ~TwoCpus() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  TwoCpus(const TwoCpus&) = delete;
  TwoCpus& operator=(const TwoCpus&) = delete;
  [[nodiscard]] bool enough() const { return enough_; }

 private:
  cpu_set_t saved_{};
  bool enough_ = false;
};

// One device of `requests` requests (points far apart) every `interval_ms`.
std::string FleetText(std::uint16_t port, int requests, int interval_ms) {
  std::string points;
  for (int r = 0; r < requests; ++r) {
    points += std::string(r > 0 ? ", " : "") + R"({"name": "p)" + std::to_string(r) +
              R"(", "address": )" + std::to_string(r * 1000) + "}";
  }
  return R"({"devices": [{"name": "d", "tcp": "127.0.0.1:)" + std::to_string(port) +
         R"(", "interval_ms": )" + std::to_string(interval_ms) + R"(, "points": [)" + points +
         "]}]}";
}

TEST(EventLoops, ASmallFleetRunsOnOneLoopAndAReloadThatNeedsMoreAddsOne) {
  SimProcess sim({"--control"});
  ASSERT_TRUE(sim.started());
  TempDir dir;
  const std::string path = dir.Write("fleet.json", FleetText(sim.port(), 1, 1000));
  const TwoCpus two;
  if (!two.enough()) {
    GTEST_SKIP() << "needs two CPUs";
  }
  std::unique_ptr<Daemon> daemon = test_support::StartDaemon(path, DaemonOptions::Engine::kEvents);
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(daemon->loops(), 1U);  // a request a second: one loop, though two CPUs
  // 50 requests every 10 ms: 5,000 a second.
  (void)dir.Write("fleet.json", FleetText(sim.port(), 50, 10));
  std::string error;
  ASSERT_TRUE(daemon->Reload(&error)) << error;
  EXPECT_EQ(daemon->loops(), 2U);
  (void)dir.Write("fleet.json", FleetText(sim.port(), 1, 1000));
  ASSERT_TRUE(daemon->Reload(&error)) << error;
  EXPECT_EQ(daemon->loops(), 2U);  // none is taken away
  // The line still polls after the reloads.
  const std::uint64_t before = test_support::SimRequests(sim, 3);
  EXPECT_TRUE(test_support::WaitFor([&] { return test_support::SimRequests(sim, 3) > before; },
                                    std::chrono::seconds(10)));
  daemon->Stop();
}

}  // namespace
}  // namespace dravik::daemon
