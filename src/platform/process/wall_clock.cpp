/*
 * Reads the system's realtime and monotonic clocks.
 */
#include "platform/process/wall_clock.h"

#include <time.h>

double wallClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Integer arithmetic keeps single nanoseconds, which a double loses beyond 2^53.
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}
