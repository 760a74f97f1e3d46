/*
 * Decides which stream descriptions become an AudioFormat. Both make overloads end in the same
 * checks: the one given a sample type builds a packed description and hands it to the other, which
 * creates the object. The two helpers give the sample type and its size, from which the expected
 * frame size follows.
 */
#include "platform/formats/audio_format.h"

#include <cmath>

namespace {

// The sample type a description's flags and bit depth name, or otherFormat when the
// converter has no reader for it (unsigned, 8/24-bit, float with a signed flag, ...).
CommonFormat sampleTypeOf(const AudioStreamBasicDescription& d) {
  const bool isFloat = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  if (isFloat && !isSigned) {
    if (d.mBitsPerChannel == 32) return CommonFormat::pcmFloat32;
    if (d.mBitsPerChannel == 64) return CommonFormat::pcmFloat64;
  } else if (isSigned && !isFloat) {
    if (d.mBitsPerChannel == 16) return CommonFormat::pcmInt16;
    if (d.mBitsPerChannel == 32) return CommonFormat::pcmInt32;
  }
  return CommonFormat::otherFormat;
}

// Zero stands for a type with no known size; the make that builds a description relies on it to
// refuse otherFormat.
uint32_t bytesPerSample(CommonFormat format) {
  switch (format) {
    case CommonFormat::pcmFloat32: return 4;
    case CommonFormat::pcmFloat64: return 8;
    case CommonFormat::pcmInt16: return 2;
    case CommonFormat::pcmInt32: return 4;
    case CommonFormat::otherFormat: break;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const AudioFormat> AudioFormat::make(const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM) return nullptr;
  if (!isServableRate(d.mSampleRate)) return nullptr;
  if (d.mChannelsPerFrame == 0) return nullptr;
  if ((d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return nullptr;
  const CommonFormat common = sampleTypeOf(d);
  if (common == CommonFormat::otherFormat) return nullptr;

  // Packed: a frame is exactly its samples, with no padding between or after them.
  const bool interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  // Stereo float32 needs 8 bytes interleaved but 4 otherwise, as each channel then has its own
  // buffer. The product is 64-bit because 1073741825 float32 channels would wrap to 4 in 32 bits
  // and match a mono frame size.
  const uint64_t frameBytes = uint64_t(bytesPerSample(common)) * (interleaved ? d.mChannelsPerFrame : 1);
  if (d.mBytesPerFrame != frameBytes) return nullptr;

  return std::make_shared<const AudioFormat>(d, common);
}

std::shared_ptr<const AudioFormat> AudioFormat::make(CommonFormat format, double sampleRate, uint32_t channels,
                                                     bool interleaved) {
  const uint32_t sampleBytes = bytesPerSample(format);
  if (sampleBytes == 0) return nullptr;
  const uint64_t frameBytes = uint64_t(sampleBytes) * (interleaved ? channels : 1);
  // Must come before the casts below, which would cut a larger size down to its low 32 bits. Zero
  // interleaved channels pass here with a size of 0 and are refused by the final make, which also
  // checks the rate.
  if (frameBytes > UINT32_MAX) return nullptr;

  AudioStreamBasicDescription d{};
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  const bool isFloat = format == CommonFormat::pcmFloat32 || format == CommonFormat::pcmFloat64;
  d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked |
                   (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  d.mBytesPerPacket = uint32_t(frameBytes);
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = uint32_t(frameBytes);
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = sampleBytes * 8;
  return make(d);
}

bool AudioFormat::isServableRate(double rate) { return std::isfinite(rate) && rate > 0 && rate <= kMaxSampleRate; }

// Rates must match exactly and flags bit for bit, so two formats that differ just in the packed
// flag are unequal although make accepts both.
bool AudioFormat::operator==(const AudioFormat& other) const {
  const AudioStreamBasicDescription& a = description_;
  const AudioStreamBasicDescription& b = other.description_;
  return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
         a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel;
}
