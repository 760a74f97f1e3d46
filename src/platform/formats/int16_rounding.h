// Samples at full scale +-1.0 to signed 16-bit: scaled by 32768, rounded to the nearest
// integer (halves away from zero), clipped to [-32768, 32767]; NaN gives 0. No dither.
//
// Scaling by a power of two and taking the fraction off the truncated value are exact, so the
// result is the exact rounding of the sample, in float as in double. Float blocks, which is
// every resampled sample, go four at a time through SSE2 where the machine has it: the
// compiler will not vectorise the scalar form by itself while floating-point comparisons may
// trap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

template <typename T>
inline int16_t roundToInt16(T sample) {
  T s = sample * T(32768);
  s = s == s ? s : T(0);  // NaN
  s = s < T(32767) ? s : T(32767);
  s = s > T(-32768) ? s : T(-32768);
  const int32_t whole = int32_t(s);  // toward zero
  const T part = s - T(whole);
  return int16_t(whole + int32_t(part >= T(0.5)) - int32_t(part <= T(-0.5)));
}

// n samples to dst, which need not be aligned for int16_t (a borrowed output buffer).
template <typename T>
inline void roundToInt16(const T* src, size_t n, void* dst) {
  auto* out = static_cast<unsigned char*>(dst);
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 minusHalf = _mm_set1_ps(-0.5f);
    const auto four = [&](const float* p) {
      __m128 s = _mm_mul_ps(_mm_loadu_ps(p), scale);
      s = _mm_and_ps(s, _mm_cmpord_ps(s, s));  // NaN to 0
      s = _mm_max_ps(_mm_min_ps(s, high), low);
      const __m128i whole = _mm_cvttps_epi32(s);
      const __m128 part = _mm_sub_ps(s, _mm_cvtepi32_ps(whole));
      // The comparisons give -1 where true: subtracting "up" adds one, adding "down" takes one.
      const __m128i up = _mm_castps_si128(_mm_cmpge_ps(part, half));
      const __m128i down = _mm_castps_si128(_mm_cmple_ps(part, minusHalf));
      return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
    };
    for (; i + 8 <= n; i += 8) {
      const __m128i packed = _mm_packs_epi32(four(src + i), four(src + i + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * sizeof(int16_t)), packed);
    }
  }
#endif
  for (; i < n; ++i) {
    const int16_t s = roundToInt16(src[i]);
    std::memcpy(out + i * sizeof(int16_t), &s, sizeof s);
  }
}
