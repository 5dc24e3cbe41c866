// The wall clock as an injected dependency: production code takes the system clock, tests a
// function over a time they advance. Waits never use it (they use steady_clock).
#pragma once

#include <chrono>
#include <functional>

namespace ravlin {

using SysTime = std::chrono::system_clock::time_point;
using Clock = std::function<SysTime()>;

// `clock`, or the system clock when it is empty.
inline Clock OrSystemClock(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace ravlin
