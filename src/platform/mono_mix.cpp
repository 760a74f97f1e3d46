/*
 * Averages a run of frames of a PCM buffer into mono, as float or double, with full scale at
 * +-1.0. Both mixToMono overloads go to mixAny, which picks the sample type from the buffer's
 * format and calls mix; mix picks a loop by layout and takes each sample through loadSample. No
 * step here compares first and count with the buffer's length, so the caller must keep first +
 * count within it and give out room for count values.
 */
#include "platform/mono_mix.h"

#include <cstring>
#include <type_traits>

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
    // NaN fails every ordered comparison, so without this select the next line would turn it into
    // the limit instead of 0.
    v = v == v ? v : T(0);
    v = v < limit ? v : limit;
    v = v > -limit ? v : -limit;
  }
  return v;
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
  // One factor does both the scaling and the averaging: stereo int16 gives 1/65536, so samples
  // 16384 and 0 sum to 16384 and come out as 0.25.
  const U scale = U(fullScale<T>() / channels);
  constexpr size_t size = sizeof(T);

  if (channels == 1) {
    const auto* p = static_cast<const uint8_t*>(buffer.data(0)) + size_t(first) * size;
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
        // The first channel assigns, so whatever out held before never enters the sum.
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
  // With no format or no frames, out is left as it was, whereas otherFormat overwrites it with
  // silence.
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
