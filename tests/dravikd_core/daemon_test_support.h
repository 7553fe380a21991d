// What the daemon's core tests share: the requests a simulator has answered,
// a bounded wait for a condition, and the engines' names for parameterised
// suites.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_input.h"
#include "dravikd/daemon.h"
#include "dravikd/fleet_file.h"
#include "tests/sim/sim_harness.h"

namespace dravik::daemon::test_support {

// Requests `sim` has answered with function code `function`.
inline std::uint64_t SimRequests(testing::SimProcess& sim, int function) {
  const std::string reply = sim.Command("state");
  std::string error;
  const common::JsonNodePtr root = reply.rfind("state ", 0) == 0
                                       ? common::ParseJsonText(reply.substr(6), "state", &error)
                                       : nullptr;
  if (!root) {
    ADD_FAILURE() << "no state from the simulator: " << reply << error;
    return 0;
  }
  JsonObject* requests =
      json_object_get_object_member(json_node_get_object(root.get()), "requests");
  const std::string key = std::to_string(function);
  return requests != nullptr && json_object_has_member(requests, key.c_str())
             ? static_cast<std::uint64_t>(json_object_get_int_member(requests, key.c_str()))
             : 0;
}

// Until `done` holds, at most `bound`; whether it came.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A daemon of the fleet file at `path` with `engine`, started; null (and
// the test failed) when it cannot start.
inline std::unique_ptr<Daemon> StartDaemon(const std::string& path, DaemonOptions::Engine engine) {
  DaemonOptions options;
  options.fleet_file = path;
  options.module = DRAVIK_MODULE_PATH;
  options.engine = engine;
  Fleet fleet;
  std::string error;
  if (!LoadFleet(path, &fleet, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  std::unique_ptr<Daemon> daemon = Daemon::Create(options, std::move(fleet), &error);
  if (daemon == nullptr || !daemon->Start(&error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return daemon;
}

// The floating-point control state of the running code: MXCSR (SSE) and the
// x87 control word, both of which fesetround sets.
struct FpControl {
  unsigned mxcsr;
  std::uint16_t x87;
  bool operator==(const FpControl&) const = default;
};

inline FpControl Control() {
  FpControl c{_mm_getcsr() & 0xFFC0U, 0};  // without the sticky exception flags
  asm volatile("fnstcw %0" : "=m"(c.x87));
  return c;
}

// A flag one thread sets and another waits for, with a bound.
class Flag {
 public:
  void Set() {
    {
      const std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Run on a fiber: holds its loop (never yields) until `written` is set and
// the monotonic clock is past `deadline_us` by 5 ms, at most 5 s past it —
// a loop that ran late on a busy machine, whose next wake-up finds an
// answer and its deadline both due.
inline void HoldTheLoopPast(const std::atomic<bool>& written, std::int64_t deadline_us) {
  const std::int64_t bound = deadline_us + 5000000;
  while ((!written.load() || g_get_monotonic_time() <= deadline_us + 5000) &&
         g_get_monotonic_time() < bound) {
  }
}

// "threads" or "events": a parameterised suite's name for its engine.
inline std::string EngineName(const ::testing::TestParamInfo<DaemonOptions::Engine>& engine) {
  return engine.param == DaemonOptions::Engine::kThreads ? "threads" : "events";
}

}  // namespace dravik::daemon::test_support
