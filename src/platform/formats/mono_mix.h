// Reading PCM of any supported layout as one channel at full scale +-1.0: channels are
// averaged, integers scaled (int16 by 1/32768, int32 by 1/2^31) and float samples that are
// not finite read as silence (NaN) or as the limit below (infinities).
#pragma once

#include <cstdint>

#include "platform/formats/pcm_buffer.h"

// Float samples beyond this magnitude are read as this magnitude with their sign: far past
// full scale, where the int16 output clips anyway, but small enough that the resampler's
// sums cannot overflow to infinity and poison its filter state.
constexpr double kMonoMixSampleLimit = 64.0;

// Writes frames [first, first + count) of buffer, mixed to mono, to out[0, count). The range
// must lie within buffer.frameLength(). Float out feeds the resampler; double out keeps
// every int16, int32 and float64 sample exact for a conversion that does not resample.
void mixToMono(const PCMBuffer& buffer, uint32_t first, uint32_t count, float* out);
void mixToMono(const PCMBuffer& buffer, uint32_t first, uint32_t count, double* out);
