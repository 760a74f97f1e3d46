// Where a record stream hands its frames: in order, recorded frames as interleaved float32 in
// the stream's channels, and runs of silence for what the server never delivered.
#pragma once

#include <cstddef>
#include <cstdint>

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void pushMixed(const float* interleaved, size_t frames, uint32_t channels) = 0;
  virtual void pushSilence(size_t frames) = 0;
};
