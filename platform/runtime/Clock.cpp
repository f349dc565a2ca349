/*
 * Time reads go to the main executor while one is set and to the standard clocks otherwise, so
 * setMainExecutor() decides which source answers.
 */
#include "platform/runtime/Clock.h"

#include <chrono>

#include "platform/runtime/Executor.h"

namespace platform {

double Clock::uptime() {
  if (auto* executor = mainExecutorIfSet()) return executor->now();
  return systemUptime();
}

std::int64_t Clock::wallMilliseconds() {
  if (auto* executor = mainExecutorIfSet()) return executor->wallMilliseconds();
  return systemWallMilliseconds();
}

double Clock::systemUptime() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t Clock::systemWallMilliseconds() {
  using namespace std::chrono;
  // The cast truncates: 1.9996 s after the epoch reads as 1999.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
