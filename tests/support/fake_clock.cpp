// Replaces the module's clock (host/clock.cpp) in the test executables that
// link this file.
#include "tests/support/fake_clock.h"

#include <mutex>

#include "host/clock.h"

namespace dravik::testing {
namespace {

struct State {
  std::mutex mutex;
  std::uint64_t now_us = 0;
  std::uint64_t step_us = 0;
  std::vector<std::uint64_t> pauses;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void FakeClock::Reset() {
  const std::lock_guard<std::mutex> lock(state().mutex);
  state().now_us = 0;
  state().step_us = 0;
  state().pauses.clear();
}

std::vector<std::uint64_t> FakeClock::Pauses() {
  const std::lock_guard<std::mutex> lock(state().mutex);
  return state().pauses;
}

std::uint64_t FakeClock::NowMicroseconds() {
  const std::lock_guard<std::mutex> lock(state().mutex);
  return state().now_us;
}

void FakeClock::Advance(std::uint64_t microseconds) {
  const std::lock_guard<std::mutex> lock(state().mutex);
  state().now_us += microseconds;
}

void FakeClock::SetStepPerReading(std::uint64_t microseconds) {
  const std::lock_guard<std::mutex> lock(state().mutex);
  state().step_us = microseconds;
}

}  // namespace dravik::testing

namespace dravik {

std::int64_t MonotonicSeconds() {
  auto& s = testing::state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  const std::uint64_t now = s.now_us;
  s.now_us += s.step_us;
  return static_cast<std::int64_t>(now / 1000000U);
}

void PauseMicroseconds(std::uint64_t microseconds) {
  auto& s = testing::state();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.pauses.push_back(microseconds);
  s.now_us += microseconds;
}

}  // namespace dravik
