// Converts linear PCM in any supported layout and rate to one channel of 16-bit integers at
// the output rate: channels averaged, resampled with libsoxr, rounded and clipped, no dither.
// It streams: filter state carries across calls; every buffer the input block hands over is
// taken, and output that does not fit this call's output buffer comes out first on later calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/formats/audio_format.h"
#include "platform/formats/pcm_buffer.h"

enum class ConverterInputStatus : int32_t { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus : int32_t { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Asked for input while convert() runs; returns a buffer with status haveData, or nullptr.
using ConverterInputBlock = std::function<std::shared_ptr<PCMBuffer>(uint32_t packetCount, ConverterInputStatus* status)>;

struct ConverterError {
  std::string message;
};

class AudioConverter {
 public:
  // initFromFormat:toFormat: nullptr unless `to` is one channel of interleaved int16, both
  // formats can be served and neither rate is more than kMaxRateRatio times the other.
  static std::shared_ptr<AudioConverter> make(std::shared_ptr<const AudioFormat> from,
                                              std::shared_ptr<const AudioFormat> to);
  virtual ~AudioConverter() = default;

  // convertToBuffer:error:withInputFromBlock: fills output from its start; on return
  // output.frameLength() is the frames produced. The input block is asked at least once per
  // call (except while the tail of a stream the block ended drains), so a caller that hands its
  // one buffer over on the first request never loses it.
  // On failure *error holds what went wrong.
  virtual ConverterOutputStatus convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                        const ConverterInputBlock& input) = 0;

  // The widest ratio served, with room to spare: the resampler sets itself up in milliseconds
  // up to 1e8 to 1 either way, but at 1e10 to 1 its setup does not return.
  static constexpr double kMaxRateRatio = 1e5;

  const std::shared_ptr<const AudioFormat>& inputFormat() const { return from_; }
  const std::shared_ptr<const AudioFormat>& outputFormat() const { return to_; }

 protected:
  AudioConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to)
      : from_(std::move(from)), to_(std::move(to)) {}

 private:
  std::shared_ptr<const AudioFormat> from_;
  std::shared_ptr<const AudioFormat> to_;
};
