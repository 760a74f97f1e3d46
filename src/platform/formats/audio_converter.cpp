#include "platform/formats/audio_converter.h"

#include <algorithm>

#include "platform/formats/soxr_converter.h"

std::shared_ptr<AudioConverter> AudioConverter::make(std::shared_ptr<const AudioFormat> from,
                                                     std::shared_ptr<const AudioFormat> to) {
  if (!from || !to) return nullptr;
  // A format built directly rather than through AudioFormat::make may describe a layout the
  // mixer cannot read (no channels, no bytes per frame, a sample type its flags do not name).
  for (const auto& format : {from, to}) {
    const auto checked = AudioFormat::make(format->streamDescription());
    if (!checked || checked->commonFormat() != format->commonFormat()) return nullptr;
  }
  if (to->commonFormat() != CommonFormat::pcmInt16 || to->channelCount() != 1 || !to->isInterleaved()) return nullptr;
  const double ratio = from->sampleRate() / to->sampleRate();
  if (std::max(ratio, 1 / ratio) > kMaxRateRatio) return nullptr;
  return SoxrConverter::make(std::move(from), std::move(to));
}
