// Wall-clock time in seconds, as a 64-bit float; differences are in seconds.
#pragma once

#include <cstdint>
#include <functional>

double wallClockNow();
// The monotonic clock in nanoseconds: for spans and stamps that a change of the wall clock must
// not move.
uint64_t monotonicNanoseconds();
using Clock = std::function<double()>;
