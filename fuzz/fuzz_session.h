// What every fuzz input starts and ends with: a fresh transaction counter
// (through GetLibID, whose record is checked on the way), the fake clock at
// 0 moving on a little at every reading, and GLib's log watched line by
// line; UnloadLib at the end.
#pragma once

#include <cstdint>

namespace dravik::fuzz {

// Each reading of the clock moves it on by this much, so that a receive
// that keeps waiting for its first byte still reaches its timeout even
// when every pause it makes is 0.
inline constexpr std::uint64_t kClockStepMicroseconds = 10000;

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Log lines at WARNING and above seen since the session began (a target
// may want to know that a refusal said why).
int LoggedProblems();

}  // namespace dravik::fuzz
