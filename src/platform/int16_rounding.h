// One sample at full scale +-1.0 to signed 16-bit: scaled by 32768, rounded to the nearest
// integer (halves away from zero), clipped to [-32768, 32767]; NaN gives 0. No dither.
//
// Written without calls into the maths library and with selects in place of branches, so a
// loop over a block of samples vectorises: it runs for every output sample.
#pragma once

#include <cstdint>

inline int16_t roundToInt16(double sample) {
  double s = sample * 32768.0;
  s = s == s ? s : 0.0;  // NaN
  s = s < 32767.0 ? s : 32767.0;
  s = s > -32768.0 ? s : -32768.0;
  const int32_t whole = int32_t(s);       // toward zero
  const double part = s - double(whole);  // exact: no bits beyond those of s
  return int16_t(whole + int32_t(part >= 0.5) - int32_t(part <= -0.5));
}
