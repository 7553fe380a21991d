// What the daemon's core tests share: the requests a simulator has answered,
// a bounded wait for a condition, and the engines' names for parameterised
// suites.
#pragma once

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/json_input.h"
#include "dravikd/daemon.h"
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

// "threads" or "events": a parameterised suite's name for its engine.
inline std::string EngineName(const ::testing::TestParamInfo<DaemonOptions::Engine>& engine) {
  return engine.param == DaemonOptions::Engine::kThreads ? "threads" : "events";
}

}  // namespace dravik::daemon::test_support
