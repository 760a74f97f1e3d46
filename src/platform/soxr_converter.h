// The converter behind AudioConverter::make: input read as mono doubles (mono_mix), queued,
// resampled by libsoxr (or passed straight through when both rates are equal) and rounded to
// int16 (int16_rounding).
//
// Streaming: the resampler's filter history carries from one convert() to the next. Input is
// asked for only while the output buffer has room; what an input buffer brings beyond what
// fits stays queued and comes out first on the next call, so nothing is dropped and the
// queue stays within about one input buffer plus one output buffer's worth.
#pragma once

#include <soxr.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_converter.h"

class SoxrConverter final : public AudioConverter {
 public:
  // nullptr when libsoxr cannot be set up for the two rates.
  static std::shared_ptr<SoxrConverter> make(std::shared_ptr<const AudioFormat> from,
                                             std::shared_ptr<const AudioFormat> to);
  ~SoxrConverter() override;
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  // Fills output from its start. Returns haveData when it is full, inputRanDry when the input
  // block said noDataNow (or gave an empty buffer) first, endOfStream once the input block has
  // said endOfStream and everything after it, the resampler's tail included, is out; the next
  // call then starts a new stream. Errors (frames already produced are kept in output):
  // an output buffer not in outputFormat(), haveData without a buffer or with one not in
  // inputFormat(), an input status outside the enum, a resampler failure.
  ConverterOutputStatus convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                const ConverterInputBlock& input) override;

  SoxrConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to, soxr_t resampler);

 private:
  // Moves up to `want` frames of output into dst; the count made.
  size_t produce(int16_t* dst, size_t want, std::string* failure);
  void restart();

  soxr_t resampler_;  // null when both rates are equal
  std::vector<double> pending_;   // mono input not yet taken by the resampler
  size_t pendingHead_ = 0;        // first untaken sample of pending_
  std::vector<double> resampled_;  // scratch for one resampler call's output
  bool ending_ = false;            // the input block said endOfStream
};
