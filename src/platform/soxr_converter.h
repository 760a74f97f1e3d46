// The converter behind AudioConverter::make: input read as mono (mono_mix), resampled by
// libsoxr's fixed-rate engine (or passed straight through when both rates are equal) and
// rounded to int16 (int16_rounding).
//
// Streaming: every buffer the input block hands over is taken whole and run through the
// resampler at once; the resampler's filter history carries from one convert() to the next.
// The fixed-rate engine works in blocks and so emits its output in bursts (at 48000 -> 16000
// about 300 frames on one call in two, none on the other), which can exceed the room a
// caller left in its output buffer. Output that does not fit waits in a queue inside the
// converter and comes out first on the next call: nothing is dropped or repeated, and output
// frames follow input frames x ratio within the filter delay plus one burst.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_converter.h"

// How libsoxr is set up. The defaults are what AudioConverter::make uses; the quality
// benchmark can measure the others.
struct ResamplerSettings {
  enum class Phase { linear, intermediate, minimum };
  Phase phase = Phase::minimum;
  // log2 of the largest DFT the engine may use. Its block, and with it the burst size and the
  // time output is held back, follows this size.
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
