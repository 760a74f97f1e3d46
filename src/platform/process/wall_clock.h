// Wall-clock time in seconds, as a 64-bit float; differences are in seconds.
#pragma once

#include <functional>

double wallClockNow();
using Clock = std::function<double()>;
