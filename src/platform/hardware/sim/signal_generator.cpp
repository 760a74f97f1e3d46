/*
 * Writes the simulated tap's samples in the PCM layout the scenario states. The constructor
 * settles the buffer layout and the sample coding once; fill() then produces any run of frames
 * from its position alone, so calls may repeat, skip or come out of order. Silence is zeros, a
 * file's bytes are copied as they are, and only a sine goes through encode().
 */
#include "platform/hardware/sim/signal_generator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

// The level is in decibels: -6 gives a peak of 10^(-6/20), about 0.501, and 0 gives 1.
SignalGenerator::SignalGenerator(const SimSignal& signal, const AudioStreamBasicDescription& format, double trueRate)
    : signal_(signal), trueRate_(trueRate), peak_(std::pow(10.0, signal.level / 20.0)) {
  bool separate = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  // Stereo float32 makes two buffers of 4-byte frames when non-interleaved, or one buffer of
  // 8-byte frames when interleaved.
  buffers_ = separate ? std::max<uint32_t>(1, format.mChannelsPerFrame) : 1;
  channelsPerBuffer_ = separate ? 1 : format.mChannelsPerFrame;
  bytesPerFrame_ = format.mBytesPerFrame;
  bigEndian_ = (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;

  // Only packed linear PCM whose frame size matches its samples is written; anything else is
  // left as zeros (such a format is one the capture refuses anyway).
  uint32_t bits = format.mBitsPerChannel;
  if (format.mFormatID != kAudioFormatLinearPCM || bits == 0 || bits % 8 != 0 || channelsPerBuffer_ == 0) return;
  bytesPerSample_ = bits / 8;
  // Turns away padded samples, such as 24 bits held in 4 bytes, where 3 * 1 is not 4.
  if (uint64_t(bytesPerSample_) * channelsPerBuffer_ != bytesPerFrame_) return;
  bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  bool isSigned = (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  if (isFloat) {
    coding_ = bits == 32 ? Coding::Float32 : bits == 64 ? Coding::Float64 : Coding::Unknown;
  } else if (isSigned) {
    coding_ = bits == 8    ? Coding::Int8
              : bits == 16 ? Coding::Int16
              : bits == 24 ? Coding::Int24
              : bits == 32 ? Coding::Int32
                           : Coding::Unknown;
  }
}

// Builds the sample little-endian first, then turns it around for a big-endian format.
void SignalGenerator::encode(double value, uint8_t* out) const {
  constexpr bool nativeBig = std::endian::native == std::endian::big;
  uint8_t bytes[8] = {};
  switch (coding_) {
    case Coding::Float32: {
      float f = float(value);
      std::memcpy(bytes, &f, 4);
      if (nativeBig) std::reverse(bytes, bytes + 4);
      break;
    }
    case Coding::Float64:
      std::memcpy(bytes, &value, 8);
      if (nativeBig) std::reverse(bytes, bytes + 8);
      break;
    case Coding::Int8:
    case Coding::Int16:
    case Coding::Int24:
    case Coding::Int32: {
      // Full scale 1.0 maps to the largest positive code; louder values clip.
      double top = std::ldexp(1.0, int(bytesPerSample_ * 8 - 1)) - 1;
      // At 16 bits top is 32767, so 1.0 and -1.0 give 32767 and -32767, and -32768 is not used.
      int64_t code = std::llround(std::clamp(value, -1.0, 1.0) * top);
      uint64_t u = uint64_t(code);
      for (uint32_t i = 0; i < bytesPerSample_; ++i) bytes[i] = uint8_t(u >> (8 * i));
      break;
    }
    case Coding::Unknown:
      break;
  }
  // Reverses the sample's own bytes only, so a 3-byte sample still starts at bytes[0].
  if (bigEndian_) std::reverse(bytes, bytes + bytesPerSample_);
  std::memcpy(out, bytes, bytesPerSample_);
}

// Fills one buffer; out must have room for frames * bytesPerFrame_ bytes.
void SignalGenerator::fill(uint64_t firstFrame, uint32_t frames, uint8_t* out) const {
  size_t total = size_t(frames) * bytesPerFrame_;
  switch (signal_.kind) {
    case SimSignal::Kind::Silence:
      std::memset(out, 0, total);
      return;
    case SimSignal::Kind::File: {
      size_t have = signal_.samples.size();
      uint64_t offset = firstFrame * bytesPerFrame_;
      // Testing the offset first keeps the subtraction from wrapping. With a 10-byte file and
      // 4-byte frames, two frames from frame 2 copy 2 bytes and zero 6.
      size_t copy = offset >= have ? 0 : std::min<size_t>(total, have - size_t(offset));
      if (copy > 0) std::memcpy(out, signal_.samples.data() + offset, copy);
      std::memset(out + copy, 0, total - copy);
      return;
    }
    case SimSignal::Kind::Sine:
      break;
  }
  if (coding_ == Coding::Unknown) {
    std::memset(out, 0, total);
    return;
  }
  uint8_t sample[8];
  for (uint32_t i = 0; i < frames; ++i) {
    // The phase in whole turns, reduced before the sine so it stays exact over long runs.
    double turns = std::fmod(signal_.frequency * double(firstFrame + i) / trueRate_, 1.0);
    // At 1000 Hz and 48000 frames per second, frame 60 is 1.25 turns, reduced to 0.25: the peak.
    // Counting from the absolute frame joins successive calls without a jump.
    encode(peak_ * std::sin(2 * std::numbers::pi * turns), sample);
    uint8_t* frame = out + size_t(i) * bytesPerFrame_;
    for (uint32_t c = 0; c < channelsPerBuffer_; ++c) std::memcpy(frame + c * bytesPerSample_, sample, bytesPerSample_);
  }
}
