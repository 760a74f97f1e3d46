// Audio formats and converters from arbitrary stream descriptions and rate pairs, and a short
// conversion of arbitrary samples through each converter that can be made.
//
// Input: 40 bytes of an AudioStreamBasicDescription (the input's), 8 bytes of a double (the
// output rate), one byte placing the cut between two input buffers, two bytes of output buffer
// capacity in frames, then the samples (at most kMaxSampleBytes are used). All little-endian.
//
// Checked: a format either factory makes is one the converter can read and describes itself
// again; a converter is made for every pair of formats it is documented to serve; a
// conversion never fails, ends, and gives out as many frames as the rates say (exactly as many
// when both rates are equal).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "platform/formats/audio_converter.h"
#include "platform/formats/audio_format.h"
#include "platform/formats/pcm_buffer.h"

namespace {

constexpr size_t kHeaderBytes = sizeof(AudioStreamBasicDescription) + sizeof(double) + 1 + 2;
constexpr size_t kMaxSampleBytes = 8192;
// Output frames one run may ask for, so that a wide upsampling ratio stays quick.
constexpr double kMaxOutputFrames = 65536;
constexpr uint32_t kMaxSeparateBuffers = 64;

void checkFormat(const AudioFormat& f) {
  FUZZ_CHECK(AudioFormat::isServableRate(f.sampleRate()));
  FUZZ_CHECK(f.channelCount() >= 1 && f.bytesPerFrame() >= 1 && f.commonFormat() != CommonFormat::otherFormat);
  FUZZ_CHECK(f.bufferCount() == (f.isInterleaved() ? 1 : f.channelCount()));
  const auto again = AudioFormat::make(f.streamDescription());
  FUZZ_CHECK(again && *again == f && again->commonFormat() == f.commonFormat());
}

// One input buffer borrowing count frames of each channel stretch of samples from offset on.
struct Borrowed {
  std::vector<uint8_t> list;  // the AudioBufferList's bytes
  std::shared_ptr<PCMBuffer> buffer;
};

Borrowed borrow(const std::shared_ptr<const AudioFormat>& format, std::vector<uint8_t>& samples, size_t stretch,
                size_t offsetFrames, size_t frames) {
  const uint32_t buffers = format->bufferCount();
  Borrowed b;
  b.list.resize(audioBufferListSize(buffers));
  auto* list = reinterpret_cast<AudioBufferList*>(b.list.data());
  list->mNumberBuffers = buffers;
  for (uint32_t i = 0; i < buffers; ++i) {
    AudioBuffer& record = audioBufferAt(*list, i);
    record.mNumberChannels = format->isInterleaved() ? format->channelCount() : 1;
    record.mDataByteSize = uint32_t(frames * format->bytesPerFrame());
    record.mData = samples.data() + i * stretch + offsetFrames * format->bytesPerFrame();
  }
  b.buffer = PCMBuffer::borrowing(format, list);
  FUZZ_CHECK(b.buffer && b.buffer->frameLength() == frames);
  return b;
}

void convertSome(const std::shared_ptr<AudioConverter>& converter, std::vector<uint8_t> samples, uint8_t cut,
                 uint32_t capacity) {
  const auto& from = converter->inputFormat();
  const auto& to = converter->outputFormat();
  const uint32_t buffers = from->bufferCount();
  if (buffers > kMaxSeparateBuffers) return;
  const double ratio = from->sampleRate() / to->sampleRate();  // input frames per output frame
  const size_t stretch = samples.size() / buffers;
  size_t frames = stretch / from->bytesPerFrame();
  frames = size_t(std::min(double(frames), std::floor(kMaxOutputFrames * ratio)));
  if (samples.empty()) samples.push_back(0);  // a valid pointer for empty buffers

  const size_t first = frames * cut / 255;
  Borrowed parts[] = {borrow(from, samples, stretch, 0, first), borrow(from, samples, stretch, first, frames - first)};
  auto output = PCMBuffer::withCapacity(to, capacity);
  FUZZ_CHECK(output != nullptr);

  size_t asked = 0;
  const ConverterInputBlock input = [&](uint32_t packets, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
    FUZZ_CHECK(packets >= 1);
    const size_t i = asked++;
    if (i < 2) {
      *status = ConverterInputStatus::haveData;
      return parts[i].buffer;
    }
    *status = ConverterInputStatus::endOfStream;
    return nullptr;
  };

  const double expected = double(frames) / ratio;
  const double calls = expected / capacity + 16;
  size_t produced = 0;
  for (double call = 0;; ++call) {
    FUZZ_CHECK(call < calls);  // a converter that never ends its stream
    std::unique_ptr<ConverterError> error;
    const ConverterOutputStatus status = converter->convert(*output, &error, input);
    FUZZ_CHECK(status != ConverterOutputStatus::error && error == nullptr);
    FUZZ_CHECK(output->frameLength() <= capacity);
    produced += output->frameLength();
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  if (ratio == 1) {
    FUZZ_CHECK(produced == frames);
  } else {
    FUZZ_CHECK(std::fabs(double(produced) - expected) <= 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  AudioStreamBasicDescription description;
  std::memcpy(&description, data, sizeof description);
  double outputRate;
  std::memcpy(&outputRate, data + sizeof description, sizeof outputRate);
  const uint8_t cut = data[sizeof description + sizeof outputRate];
  uint16_t capacity;
  std::memcpy(&capacity, data + sizeof description + sizeof outputRate + 1, sizeof capacity);
  std::vector<uint8_t> samples(data + kHeaderBytes, data + std::min(size, kHeaderBytes + kMaxSampleBytes));

  const auto described = AudioFormat::make(description);
  if (described) checkFormat(*described);
  // The other factory, from the same fields: common format, rate, channels, interleaving.
  const bool interleaved = (description.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  const auto common = AudioFormat::make(CommonFormat(description.mReserved % 5), description.mSampleRate,
                                        description.mChannelsPerFrame, interleaved);
  if (common) checkFormat(*common);

  const auto to = AudioFormat::make(CommonFormat::pcmInt16, outputRate, 1, true);
  FUZZ_CHECK((to != nullptr) == AudioFormat::isServableRate(outputRate));
  for (const auto& from : {described, common}) {
    const auto converter = AudioConverter::make(from, to);
    if (from && to) {
      const double ratio = from->sampleRate() / to->sampleRate();
      if (std::max(ratio, 1 / ratio) <= AudioConverter::kMaxRateRatio) FUZZ_CHECK(converter != nullptr);
    }
    if (converter) convertSome(converter, samples, cut, std::max<uint32_t>(capacity, 1));
  }
  return 0;
}
