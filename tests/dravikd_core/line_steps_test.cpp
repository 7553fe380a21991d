// A line's steps, under both engines, against simulators that answer late:
// a stop, a reload and a write asked at each point of a line's life — while
// it sleeps between steps, while its step waits for an answer, and (the
// events engine with one stack per loop, two lines on the loop) while its
// step waits for a stack — are each honoured, and the polls after them
// are right.
#include <sched.h>

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_input.h"
#include "dravikd/daemon.h"
#include "dravikd/fleet_file.h"
#include "dravikd/write_command.h"
#include "tests/dravikd_core/daemon_test_support.h"
#include "tests/sim/sim_harness.h"

namespace dravik::daemon {
namespace {

using test_support::WaitFor;
using testing::SimProcess;
using testing::TempDir;

// Requests the simulator has had: function 3 (reads), or 100 (the
// module's writes) with `writes`.
std::uint64_t Requests(SimProcess& sim, bool writes = false) {
  return test_support::SimRequests(sim, writes ? 100 : 3);
}

struct Point {
  const char* name;
  DaemonOptions::Engine engine;
  int latency_ms;   // before each answer
  int interval_ms;  // of the devices
  int lines;        // two: both on one loop with one stack (events)
};

// Sleeping: answers at once, a poll every 400 ms, and the act comes right
// after a request was answered. In an exchange: every answer 300 ms late,
// the act right after a request came. Waiting for a stack: the same on two
// lines sharing one stack, so that one line's step waits for the stack
// while the other's waits for its answer.
const Point kPoints[] = {
    {"threads_sleeping", DaemonOptions::Engine::kThreads, 0, 400, 1},
    {"threads_in_an_exchange", DaemonOptions::Engine::kThreads, 300, 50, 1},
    {"events_sleeping", DaemonOptions::Engine::kEvents, 0, 400, 1},
    {"events_in_an_exchange", DaemonOptions::Engine::kEvents, 300, 50, 1},
    {"events_waiting_for_a_stack", DaemonOptions::Engine::kEvents, 300, 50, 2},
};

std::string Device(const std::string& name, const std::string& line, int interval_ms) {
  return R"({"name": ")" + name + R"(", "line": ")" + line + R"(", "interval_ms": )" +
         std::to_string(interval_ms) +
         R"(, "timeout_ms": 2000, "points": [{"name": "v", "kind": "holding", "address": 0,)"
         R"( "write": {"enabled": true}}]})";
}

// The test's thread on one CPU while the daemon starts: one event loop,
// so that two lines share its stack.
class OneCpu {
 public:
  OneCpu() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_{};
};

class LineSteps : public ::testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    const Point& p = GetParam();
    for (int i = 0; i < p.lines; ++i) {
      std::vector<std::string> args{"--control"};
      if (p.latency_ms > 0) {
        args.insert(args.end(), {"--fault", "delay:" + std::to_string(p.latency_ms)});
      }
      sims_.push_back(std::make_unique<SimProcess>(args));
      ASSERT_TRUE(sims_.back()->started());
    }
    path_ = dir_.Write("fleet.json", FleetText({"m1", "m2"}));
    DaemonOptions options;
    options.fleet_file = path_;
    options.module = DRAVIK_MODULE_PATH;
    options.engine = p.engine;
    options.fiber_stacks = 1;
    ::dravik::daemon::Fleet fleet;
    std::string error;
    ASSERT_TRUE(LoadFleet(path_, &fleet, &error)) << error;
    const OneCpu one;
    daemon_ = Daemon::Create(options, std::move(fleet), &error);
    ASSERT_NE(daemon_, nullptr) << error;
    ASSERT_TRUE(daemon_->Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return Polls("m1") >= 2; }, std::chrono::seconds(10)));
    if (p.lines > 1) {  // the point is there: both lines on one loop, waiting for its stack
      EXPECT_EQ(daemon_->loops(), 1U);
      EXPECT_TRUE(WaitFor([&] { return daemon_->stack_waits() > 0; }, std::chrono::seconds(10)));
      // What /metrics and the state document show: the loop's own counters.
      const EventLoopCounters shown = daemon_->state().Snapshot({}).process.event_loops;
      EXPECT_EQ(shown.loops, 1U);
      EXPECT_GT(shown.stack_waits, 0U);
    }
  }
  void TearDown() override {
    if (daemon_) {
      StopWithin(std::chrono::seconds(10));
    }
  }

  // Device m1 on line a (sims_[0]); with two lines, m2 on line b.
  [[nodiscard]] std::string FleetText(const std::vector<std::string>& devices) const {
    const Point& p = GetParam();
    std::string lines;
    std::string list;
    for (std::size_t i = 0; i < sims_.size(); ++i) {
      lines += std::string(i > 0 ? ", " : "") + R"({"name": ")" + std::string(1, 'a' + i) +
               R"(", "tcp": "127.0.0.1:)" + std::to_string(sims_[i]->port()) + "\"}";
    }
    for (std::size_t i = 0; i < devices.size() && i < sims_.size(); ++i) {
      list += std::string(i > 0 ? ", " : "") +
              Device(devices[i], std::string(1, 'a' + i), p.interval_ms);
    }
    for (std::size_t i = sims_.size(); i < devices.size(); ++i) {  // more devices on line a
      list += ", " + Device(devices[i], "a", p.interval_ms);
    }
    return R"({"writes": {"enabled": true}, "lines": [)" + lines + R"(], "devices": [)" + list +
           "]}";
  }

  std::uint64_t Polls(const std::string& device) {
    SnapshotOptions lean;
    lean.errors = false;
    lean.device = device;
    const FleetSnapshot s = daemon_->state().Snapshot(lean);
    return s.devices.empty() ? 0 : s.devices.front().counters.successes;
  }
  // Until the point the case names: a request of line a answered (the
  // line then sleeps), or one just come to its simulator (its answer is
  // on the way; with two lines, line b's step waits for the stack).
  void ReachThePoint() {
    const Point& p = GetParam();
    if (p.latency_ms == 0) {
      const std::uint64_t polls = Polls("m1");
      ASSERT_TRUE(WaitFor([&] { return Polls("m1") > polls; }, std::chrono::seconds(10)));
      return;
    }
    const std::uint64_t seen = Requests(*sims_[0]);
    ASSERT_TRUE(WaitFor([&] { return Requests(*sims_[0]) > seen; }, std::chrono::seconds(10)));
  }

  // A stop that never ends would hang the test: it has a bound.
  void StopWithin(std::chrono::seconds bound) {
    std::unique_ptr<Daemon> d = std::move(daemon_);
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread stopper([&] {
      d->Stop();
      done.set_value();
    });
    if (stopped.wait_for(bound) != std::future_status::ready) {
      std::fprintf(stderr, "the daemon did not stop within %lld s: a wake was lost\n",
                   static_cast<long long>(bound.count()));
      std::_Exit(1);
    }
    stopper.join();
  }

  TempDir dir_;
  std::string path_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_P(LineSteps, AStopEndsTheLineAfterTheExchangeInFlight) {
  ReachThePoint();
  const auto began = std::chrono::steady_clock::now();
  StopWithin(std::chrono::seconds(5));
  // An exchange in flight ends (300 ms), a sleeping line at once: no
  // wait for the next slot.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  const std::uint64_t after = Requests(*sims_[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Requests(*sims_[0]), after) << "a line polled after the stop";
}

TEST_P(LineSteps, AReloadAddsADeviceToTheLineAndTheKeptOneKeepsPolling) {
  ReachThePoint();
  (void)dir_.Write("fleet.json", FleetText({"m1", "m2", "m3"}));
  std::string error;
  ASSERT_TRUE(daemon_->Reload(&error)) << error;
  const std::uint64_t m1 = Polls("m1");
  // Each device once per interval, one exchange at a time on the line.
  EXPECT_TRUE(WaitFor([&] { return Polls("m3") >= 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([&] { return Polls("m1") >= m1 + 2; }, std::chrono::seconds(10)));
  if (sims_.size() > 1) {
    const std::uint64_t m2 = Polls("m2");
    EXPECT_TRUE(WaitFor([&] { return Polls("m2") >= m2 + 2; }, std::chrono::seconds(10)));
  }
}

TEST_P(LineSteps, AWriteIsCarriedOutAndThePollsGoOn) {
  ReachThePoint();
  WriteCommand command;
  std::string error;
  ASSERT_TRUE(ParseJsonCommand(R"({"value": 4321})", &command, &error)) << error;
  std::promise<WriteOutcome> replied;
  std::future<WriteOutcome> outcome = replied.get_future();
  daemon_->writes().Submit("m1", "v", command, "test",
                           [&](const WriteOutcome& o) { replied.set_value(o); });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the write was never carried out";
  const WriteOutcome o = outcome.get();
  EXPECT_EQ(o.status, WriteStatus::kOk) << o.reason;
  EXPECT_EQ(Requests(*sims_[0], true), 1U);
  // The polls go on, on this line and the other.
  for (const char* device : {"m1", "m2"}) {
    if (device == std::string("m2") && sims_.size() < 2) {
      continue;
    }
    const std::uint64_t polls = Polls(device);
    EXPECT_TRUE(WaitFor([&] { return Polls(device) >= polls + 2; }, std::chrono::seconds(10)))
        << device;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, LineSteps, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<Point>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace dravik::daemon
