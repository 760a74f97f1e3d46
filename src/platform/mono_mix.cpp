#include "platform/mono_mix.h"

#include <cmath>
#include <cstring>

namespace {

// Borrowed memory need not be aligned for T, hence memcpy (a plain load once compiled).
template <typename T>
double loadSample(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_floating_point_v<T>) {
    const double d = double(v);
    if (std::fabs(d) <= kMonoMixSampleLimit) return d;
    return std::isnan(d) ? 0.0 : std::copysign(kMonoMixSampleLimit, d);
  } else {
    return double(v);
  }
}

template <typename T>
constexpr double fullScale() {
  if constexpr (std::is_same_v<T, int16_t>) return 1.0 / 32768.0;
  else if constexpr (std::is_same_v<T, int32_t>) return 1.0 / 2147483648.0;
  else return 1.0;
}

template <typename T>
void mix(const PCMBuffer& buffer, double* out) {
  const AudioFormat& format = *buffer.format();
  const uint32_t frames = buffer.frameLength();
  const uint32_t channels = format.channelCount();
  const double scale = fullScale<T>() / channels;
  constexpr size_t size = sizeof(T);

  if (channels == 1) {
    const auto* p = static_cast<const uint8_t*>(buffer.data(0));
    for (uint32_t i = 0; i < frames; ++i) out[i] = loadSample<T>(p + i * size) * scale;
  } else if (format.isInterleaved()) {
    const auto* p = static_cast<const uint8_t*>(buffer.data(0));
    const size_t stride = size_t(channels) * size;
    for (uint32_t i = 0; i < frames; ++i) {
      const uint8_t* frame = p + i * stride;
      double sum = 0;
      for (uint32_t c = 0; c < channels; ++c) sum += loadSample<T>(frame + c * size);
      out[i] = sum * scale;
    }
  } else {
    // Channel by channel, so each pass reads one buffer straight through.
    const auto* first = static_cast<const uint8_t*>(buffer.data(0));
    for (uint32_t i = 0; i < frames; ++i) out[i] = loadSample<T>(first + i * size);
    for (uint32_t c = 1; c < channels; ++c) {
      const auto* p = static_cast<const uint8_t*>(buffer.data(c));
      for (uint32_t i = 0; i < frames; ++i) out[i] += loadSample<T>(p + i * size);
    }
    for (uint32_t i = 0; i < frames; ++i) out[i] *= scale;
  }
}

}  // namespace

void appendMonoMix(const PCMBuffer& buffer, std::vector<double>& out) {
  const uint32_t frames = buffer.frameLength();
  if (frames == 0 || !buffer.format()) return;
  const size_t start = out.size();
  out.resize(start + frames);
  double* dst = out.data() + start;
  switch (buffer.format()->commonFormat()) {
    case CommonFormat::pcmFloat32: mix<float>(buffer, dst); break;
    case CommonFormat::pcmFloat64: mix<double>(buffer, dst); break;
    case CommonFormat::pcmInt16: mix<int16_t>(buffer, dst); break;
    case CommonFormat::pcmInt32: mix<int32_t>(buffer, dst); break;
    case CommonFormat::otherFormat: out.resize(start); break;
  }
}
