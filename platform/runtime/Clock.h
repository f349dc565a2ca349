#pragma once
// Time as the system reads it: monotonic uptime in seconds for intervals and
// deadlines, wall milliseconds since 1970 for stored times. Both come from the
// main executor, so that tests on a virtual clock see virtual time everywhere.
// Without a main executor they fall back to the system clocks.

#include <cstdint>

namespace platform {

struct Clock {
  static double uptime();
  static std::int64_t wallMilliseconds();
  // The system clocks themselves, for executors that stand on them.
  static double systemUptime();
  static std::int64_t systemWallMilliseconds();
};

}  // namespace platform
