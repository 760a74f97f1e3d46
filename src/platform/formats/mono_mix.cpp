#include "platform/formats/mono_mix.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Borrowed memory need not be aligned for T, hence memcpy (a plain load once compiled). Float
// samples are bounded in their own type before any narrowing, which past float's range
// would be undefined. Selects rather than branches, so the loops below vectorise.
template <typename T>
T loadSample(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    constexpr T limit = T(kMonoMixSampleLimit);
    v = v == v ? v : T(0);
    v = v < limit ? v : limit;
    v = v > -limit ? v : -limit;
  }
  return v;
}

// One float32 channel to float, bounded as loadSample does: the tap's own layout, so the
// common case. Four at a time where the machine has SSE2; the compiler will not vectorise
// the selects by itself while floating-point comparisons may trap.
void copyBoundedFloats(const uint8_t* p, uint32_t count, float* out) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128 limit = _mm_set1_ps(float(kMonoMixSampleLimit));
  const __m128 minusLimit = _mm_set1_ps(-float(kMonoMixSampleLimit));
  for (; i + 4 <= count; i += 4) {
    __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(p + size_t(i) * sizeof(float)));
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN to 0
    v = _mm_max_ps(_mm_min_ps(v, limit), minusLimit);
    _mm_storeu_ps(out + i, v);
  }
#endif
  for (; i < count; ++i) out[i] = loadSample<float>(p + size_t(i) * sizeof(float));
}

template <typename T>
constexpr double fullScale() {
  if constexpr (std::is_same_v<T, int16_t>) return 1.0 / 32768.0;
  else if constexpr (std::is_same_v<T, int32_t>) return 1.0 / 2147483648.0;
  else return 1.0;
}

template <typename T, typename U>
void mix(const PCMBuffer& buffer, uint32_t first, uint32_t count, U* out) {
  const AudioFormat& format = *buffer.format();
  const uint32_t channels = format.channelCount();
  const U scale = U(fullScale<T>() / channels);
  constexpr size_t size = sizeof(T);

  if (channels == 1) {
    const auto* p = static_cast<const uint8_t*>(buffer.data(0)) + size_t(first) * size;
    if constexpr (std::is_same_v<T, float> && std::is_same_v<U, float>) {
      copyBoundedFloats(p, count, out);  // full scale is 1.0: nothing to scale
      return;
    }
    for (uint32_t i = 0; i < count; ++i) out[i] = U(loadSample<T>(p + i * size)) * scale;
  } else if (format.isInterleaved()) {
    const size_t stride = size_t(channels) * size;
    const auto* p = static_cast<const uint8_t*>(buffer.data(0)) + size_t(first) * stride;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* frame = p + i * stride;
      U sum = 0;
      for (uint32_t c = 0; c < channels; ++c) sum += U(loadSample<T>(frame + c * size));
      out[i] = sum * scale;
    }
  } else {
    // Channel by channel, so each pass reads one buffer straight through.
    for (uint32_t c = 0; c < channels; ++c) {
      const auto* p = static_cast<const uint8_t*>(buffer.data(c)) + size_t(first) * size;
      if (c == 0) {
        for (uint32_t i = 0; i < count; ++i) out[i] = U(loadSample<T>(p + i * size));
      } else {
        for (uint32_t i = 0; i < count; ++i) out[i] += U(loadSample<T>(p + i * size));
      }
    }
    for (uint32_t i = 0; i < count; ++i) out[i] *= scale;
  }
}

template <typename U>
void mixAny(const PCMBuffer& buffer, uint32_t first, uint32_t count, U* out) {
  if (count == 0 || !buffer.format()) return;
  switch (buffer.format()->commonFormat()) {
    case CommonFormat::pcmFloat32: mix<float>(buffer, first, count, out); break;
    case CommonFormat::pcmFloat64: mix<double>(buffer, first, count, out); break;
    case CommonFormat::pcmInt16: mix<int16_t>(buffer, first, count, out); break;
    case CommonFormat::pcmInt32: mix<int32_t>(buffer, first, count, out); break;
    case CommonFormat::otherFormat:
      for (uint32_t i = 0; i < count; ++i) out[i] = 0;
      break;
  }
}

}  // namespace

void mixToMono(const PCMBuffer& buffer, uint32_t first, uint32_t count, float* out) {
  mixAny(buffer, first, count, out);
}

void mixToMono(const PCMBuffer& buffer, uint32_t first, uint32_t count, double* out) {
  mixAny(buffer, first, count, out);
}
