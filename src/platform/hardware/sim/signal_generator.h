// The samples of the tap's stream, in the tap's format, for any span of frames since the
// device started. Every channel carries the same signal.
#pragma once

#include <cstdint>

#include "platform/hardware/core_audio_types.h"
#include "platform/hardware/sim/scenario.h"

class SignalGenerator {
 public:
  // trueRate is the rate at which frames really arrive; a sine is sampled at it.
  SignalGenerator(const SimSignal& signal, const AudioStreamBasicDescription& format, double trueRate);

  // How the tap's stream is split into buffers: one interleaved buffer, or one per channel.
  uint32_t buffers() const { return buffers_; }
  uint32_t channelsPerBuffer() const { return channelsPerBuffer_; }
  uint32_t bytesPerFrame() const { return bytesPerFrame_; }

  // Writes frames [firstFrame, firstFrame + frames) of one buffer's stream to out, which holds
  // frames * bytesPerFrame() bytes. Every buffer of a cycle gets the same bytes. Formats whose
  // samples this does not know how to write get zeros, as does a file past its end.
  void fill(uint64_t firstFrame, uint32_t frames, uint8_t* out) const;

 private:
  enum class Coding { Unknown, Float32, Float64, Int8, Int16, Int24, Int32 };
  void encode(double value, uint8_t* out) const;

  const SimSignal& signal_;
  double trueRate_;
  double peak_;
  uint32_t buffers_ = 1;
  uint32_t channelsPerBuffer_ = 1;
  uint32_t bytesPerFrame_ = 0;
  uint32_t bytesPerSample_ = 0;
  Coding coding_ = Coding::Unknown;
  bool bigEndian_ = false;
};
