// Mono float32 frames from the graph's rate to the capture's. The graph may run at another rate
// than the output states (a forced rate, or one the server chose for the apps playing), and the
// capture node's ports always carry the graph's rate; the capture keeps the output's.
//
// Runs on the data thread: no allocation once made for a rate (a cycle is at most
// kMaxCycleFrames). A change of the graph's rate starts a new resampler; the few frames the old
// one held are let go, and the capture's placement by time fills them.
#pragma once

#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class GraphRateResampler {
 public:
  static constexpr size_t kMaxCycleFrames = 8192;

  explicit GraphRateResampler(uint32_t outputRate) : outputRate_(outputRate) {}
  ~GraphRateResampler();
  GraphRateResampler(const GraphRateResampler&) = delete;
  GraphRateResampler& operator=(const GraphRateResampler&) = delete;

  // Makes ready for frames at graphRate (nothing to do when it is the output's rate, or the one
  // already set up). False when the resampler cannot be made: the cycle is then not heard.
  bool prepare(uint32_t graphRate);
  // Whether frames at the prepared rate are passed through as they are.
  bool passThrough() const { return inputRate_ == outputRate_; }
  // Resamples frames (mono) into *out, valid until the next call; the count made (0 on
  // failure).
  size_t convert(const float* in, size_t frames, const float** out);
  // Output frames made from input taken but not yet given out.
  double delay() const;

 private:
  const uint32_t outputRate_;
  uint32_t inputRate_ = 0;
  soxr_t resampler_ = nullptr;
  std::vector<float> out_;
};
