// One sample at full scale +-1.0 to signed 16-bit: scaled by 32768, rounded to the nearest
// integer (halves away from zero), clipped to [-32768, 32767]; NaN gives 0. No dither.
#pragma once

#include <cmath>
#include <cstdint>

inline int16_t roundToInt16(double sample) {
  const double scaled = std::round(sample * 32768.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  if (std::isnan(scaled)) return 0;
  return int16_t(scaled);
}
