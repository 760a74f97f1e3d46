// An audio format: a linear PCM stream description the converter can serve. Shared and
// immutable; a creation that cannot be served yields nullptr.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/hardware/core_audio_types.h"

enum class CommonFormat : uint32_t {
  otherFormat = 0,
  pcmFloat32 = 1,
  pcmFloat64 = 2,
  pcmInt16 = 3,
  pcmInt32 = 4,
};

class AudioFormat {
 public:
  // initWithStreamDescription: nullptr for a non-PCM id, a rate that is zero, negative, not
  // finite or above kMaxSampleRate, zero channels, big-endian samples, or a sample layout
  // other than packed float32/float64/int16/int32: the float or the signed-integer flag (not
  // both) with 32/64 or 16/32 bits per channel, and mBytesPerFrame exactly one sample per
  // channel (interleaved) or one sample (non-interleaved), so never 0. The packet fields and
  // the packed flag are kept as given but not examined.
  static std::shared_ptr<const AudioFormat> make(const AudioStreamBasicDescription& description);
  // initWithCommonFormat:sampleRate:channels:interleaved: the packed description of that
  // layout (one frame per packet), refused as above; otherFormat is refused.
  static std::shared_ptr<const AudioFormat> make(CommonFormat format, double sampleRate, uint32_t channels,
                                                 bool interleaved);

  double sampleRate() const { return description_.mSampleRate; }
  uint32_t channelCount() const { return description_.mChannelsPerFrame; }
  bool isInterleaved() const { return (description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
  CommonFormat commonFormat() const { return common_; }
  // Bytes of one frame in one buffer (one channel's sample when not interleaved).
  uint32_t bytesPerFrame() const { return description_.mBytesPerFrame; }
  // Buffers a list in this format holds: 1, or one per channel when not interleaved.
  uint32_t bufferCount() const { return isInterleaved() ? 1 : channelCount(); }
  const AudioStreamBasicDescription& streamDescription() const { return description_; }

  // Same layout and rate: every field of the description but mReserved.
  bool operator==(const AudioFormat& other) const;

  // Highest rate a format may have. Past it, buffer sizes and resampling ratios stop being
  // meaningful long before the numbers overflow.
  static constexpr double kMaxSampleRate = 1e9;
  // Finite, above zero and at most kMaxSampleRate.
  static bool isServableRate(double rate);

  explicit AudioFormat(const AudioStreamBasicDescription& d, CommonFormat c) : description_(d), common_(c) {}

 private:
  AudioStreamBasicDescription description_;
  CommonFormat common_;
};
