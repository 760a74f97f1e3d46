// The converter behind AudioConverter::make: input read as mono (mono_mix), resampled by
// libsoxr's fixed-rate engine (or passed straight through when both rates are equal) and
// rounded to int16 (int16_rounding).
//
// Streaming: every buffer the input block hands over is taken whole and run through the
// resampler at once; the resampler's filter history carries from one convert() to the next.
// The fixed-rate engine works in blocks that do not line up with the caller's buffers (at
// 48000 -> 16000 in 480-frame buffers, now and then about 300 frames from one buffer where
// the capture callback has room for 224). Output that does not fit waits in a queue inside the
// converter and comes out first on the next call: nothing is dropped or repeated, and output
// frames follow input frames x ratio within the filter delay plus one block.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/formats/audio_converter.h"

// How libsoxr is set up: its high-quality recipe (20-bit: the rounding to 16 bits dominates
// what it adds) with these choices. The defaults are what AudioConverter::make uses; the
// benchmarks can measure the others. Measured at 48000 -> 16000 and 44100 -> 16000 in 480-frame
// buffers: largest lag of output behind input, and the speed benchmark's figure (48000 ->
// 16000, wall clock on a busy shared machine):
//   minimum phase, 2^10:       9.3 / 10.7 ms   about 2900x
//   linear phase, 2^10:       15.3 / 16.8 ms   about the same
//   intermediate phase, 2^10: 31.8 / 35.0 ms   about 3300x
//   minimum phase, 2^17:      30.8 / 33.9 ms   about 4100x
//   linear phase, 2^17:       36.6 / 39.3 ms   about 4100x (libsoxr's own defaults)
// The shortest lag wins: live captions wait for it on every word, while all of these are well
// past the speed the capture needs. Minimum phase puts the filter's energy at the front of its
// response, so nothing rings ahead of a sound; its phase shift near the top of the band
// matters neither to speech recognition nor to a listener.
struct ResamplerSettings {
  enum class Phase { linear, intermediate, minimum };
  Phase phase = Phase::minimum;
  // log2 of the largest DFT the engine may use. Its block, and with it how far output falls
  // behind input, follows this size; smaller blocks cost more per frame.
  unsigned log2LargeDftSize = 10;
};

class SoxrConverter final : public AudioConverter {
 public:
  // nullptr when libsoxr cannot be set up for the two rates.
  static std::shared_ptr<SoxrConverter> make(std::shared_ptr<const AudioFormat> from,
                                             std::shared_ptr<const AudioFormat> to,
                                             const ResamplerSettings& settings = {});
  ~SoxrConverter() override;
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  // Fills output from its start: first the frames held back from earlier calls, then what the
  // input block's buffers give. The block is asked at least once per call, and again while the
  // output has room, until it says noDataNow. Returns haveData when the output is full,
  // inputRanDry when the block ran dry (or gave an empty buffer) first, endOfStream once the
  // block has said endOfStream and everything before it, the resampler's tail included, is
  // out; the block is not asked while that tail drains, and the next call starts a new
  // stream. Errors (frames already produced stay in output): an output buffer not in
  // outputFormat(), haveData without a buffer or with one not in inputFormat(), an input
  // status outside the enum, a resampler failure, no memory to hold output back.
  ConverterOutputStatus convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                const ConverterInputBlock& input) override;

  // Frames made but not yet handed out.
  size_t heldFrames() const { return held_.size(); }

  SoxrConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to, soxr_t resampler);

 private:
  class Sink;

  // Runs one input buffer through, slice by slice; false with *failure set on error.
  bool take(const PCMBuffer& buffer, Sink& sink, std::string* failure);
  // Gives out the resampler's tail after the end of the stream.
  bool drain(Sink& sink, std::string* failure);
  // Runs `count` mixed samples (none with in == nullptr: the end of the stream) through the
  // resampler until it has taken them all and given out all it can.
  bool resample(const float* in, size_t count, Sink& sink, std::string* failure);
  void restart();

  soxr_t resampler_;               // null when both rates are equal
  std::vector<float> mixed_;       // one slice of input mixed to mono, for the resampler
  std::vector<double> exact_;      // the same when nothing is resampled
  std::vector<float> resampled_;   // one resampler call's output
  std::vector<int16_t> held_;      // output that did not fit, oldest first
  bool ending_ = false;            // the input block said endOfStream; its tail is draining
};
