// Reading PCM of any supported layout as one channel of 64-bit floats, full scale at +-1.0:
// channels are averaged, integers scaled (int16 by 1/32768, int32 by 1/2^31) and float
// samples that are not finite read as silence.
#pragma once

#include <vector>

#include "platform/pcm_buffer.h"

// Float samples beyond this magnitude are read as this magnitude with their sign: far past
// full scale, where the int16 output clips anyway, but small enough that the resampler's
// sums cannot overflow to infinity and poison its filter state.
constexpr double kMonoMixSampleLimit = 64.0;

// Appends buffer.frameLength() mono samples to out.
void appendMonoMix(const PCMBuffer& buffer, std::vector<double>& out);
