/*
 * Wraps one soxr stream of a single channel, which prepare() remakes whenever the graph's rate
 * changes and convert() feeds cycle by cycle, so prepare() has to succeed before convert() is
 * called.
 */
#include "platform/hardware/pipewire/graph_rate_resampler.h"

GraphRateResampler::~GraphRateResampler() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

bool GraphRateResampler::prepare(uint32_t graphRate) {
  // Called again with the same rate it keeps the stream and the frames it holds; a rate whose
  // set-up failed is tried again.
  if (graphRate == inputRate_ && (resampler_ != nullptr || passThrough())) return true;
  if (resampler_ != nullptr) soxr_delete(resampler_);
  resampler_ = nullptr;
  inputRate_ = graphRate;
  if (passThrough() || graphRate == 0) return graphRate != 0;
  // The same recipe as the output's converter: high quality, minimum phase, a short lag.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_MINIMUM_PHASE);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = 10;
  soxr_error_t error = nullptr;
  resampler_ = soxr_create(graphRate, outputRate_, 1, &error, &io, &quality, &runtime);
  if (error != nullptr) {
    if (resampler_ != nullptr) soxr_delete(resampler_);
    resampler_ = nullptr;
    return false;
  }
  // Room for the longest cycle at the new rate: from 44100 to 48000, 8192 * 48000 / 44100 + 256 is
  // 9172 frames.
  out_.resize(kMaxCycleFrames * outputRate_ / graphRate + 256);
  return true;
}

size_t GraphRateResampler::convert(const float* in, size_t frames, const float** out) {
  size_t used = 0, made = 0;
  *out = out_.data();
  if (resampler_ == nullptr || soxr_process(resampler_, in, frames, &used, out_.data(), out_.size(), &made) != nullptr) {
    return 0;
  }
  return made;
}

double GraphRateResampler::delay() const { return resampler_ != nullptr ? soxr_delay(resampler_) : 0.0; }
