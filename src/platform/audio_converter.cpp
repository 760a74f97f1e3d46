/*
 * Lets a pair of formats through to SoxrConverter only when the output is interleaved mono int16
 * and the rates are in range.
 */
#include "platform/audio_converter.h"

#include <algorithm>

#include "platform/soxr_converter.h"

std::shared_ptr<AudioConverter> AudioConverter::make(std::shared_ptr<const AudioFormat> from,
                                                     std::shared_ptr<const AudioFormat> to) {
  if (!from || !to) return nullptr;
  if (to->commonFormat() != CommonFormat::pcmInt16 || to->channelCount() != 1 || !to->isInterleaved()) return nullptr;
  if (!AudioFormat::isServableRate(from->sampleRate()) || !AudioFormat::isServableRate(to->sampleRate())) return nullptr;
  const double ratio = from->sampleRate() / to->sampleRate();
  // Taking the reciprocal too bounds both directions: 8000 to 48000 gives 1/6, judged as 6.
  if (std::max(ratio, 1 / ratio) > kMaxRateRatio) return nullptr;
  return SoxrConverter::make(std::move(from), std::move(to));
}
