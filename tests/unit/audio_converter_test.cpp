/*
 * Tests AudioConverter through its pull interface: convert() asks an input block for buffers, and
 * the tests check the samples, status and error that come back. bufferOf() and sine() build the
 * input, Feeder plays a queue of buffers, and convertInBlocks() cuts a signal up and passes it
 * piece by piece to convertAsCallback(). At equal rates the expected samples are worked out by
 * hand; with resampling, tones are measured or whole outputs compared with one another. A
 * converter carries filter history and held output from call to call, so the order of calls on one
 * object is part of what is tested.
 */
#include "platform/formats/audio_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "support/signal_analysis.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Interleaved 16-bit mono is the output layout that make() accepts; the first test shows float,
// stereo and non-interleaved outputs being refused.
std::shared_ptr<const AudioFormat> outputAt(double rate) {
  return AudioFormat::make(CommonFormat::pcmInt16, rate, 1, true);
}

// A buffer in `format` holding channels[c][i] as that format's samples (integers as given,
// floats as given: full scale is +-1.0 for floats, the type's range for integers).
std::shared_ptr<PCMBuffer> bufferOf(const std::shared_ptr<const AudioFormat>& format,
                                    const std::vector<std::vector<double>>& channels) {
  // The first channel sets the length. at() throws when a later channel is missing or shorter,
  // while extra samples in a longer one are ignored.
  const uint32_t frames = uint32_t(channels.at(0).size());
  auto buffer = PCMBuffer::withCapacity(format, frames);
  const uint32_t count = format->channelCount();
  const size_t size = format->streamDescription().mBitsPerChannel / 8;
  for (uint32_t c = 0; c < count; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      const double v = channels.at(c).at(i);
      // Interleaved samples share buffer 0: in 16-bit stereo, frame 3 of channel 1 lies at byte (3
      // * 2 + 1) * 2 = 14. Otherwise each channel has its own buffer and the frame index alone
      // gives the offset.
      uint8_t* at = format->isInterleaved()
                        ? static_cast<uint8_t*>(buffer->mutableData(0)) + (size_t(i) * count + c) * size
                        : static_cast<uint8_t*>(buffer->mutableData(c)) + size_t(i) * size;
      // The integer casts drop the fraction and need values inside the type's range, so callers
      // scale their signals first.
      switch (format->commonFormat()) {
        case CommonFormat::pcmFloat32: { const float s = float(v); std::memcpy(at, &s, size); break; }
        case CommonFormat::pcmFloat64: std::memcpy(at, &v, size); break;
        case CommonFormat::pcmInt16: { const auto s = int16_t(v); std::memcpy(at, &s, size); break; }
        case CommonFormat::pcmInt32: { const auto s = int32_t(v); std::memcpy(at, &s, size); break; }
        case CommonFormat::otherFormat: break;
      }
    }
  }
  // A new buffer has frame length 0 whatever its capacity, so without this the converter would see
  // it as empty.
  buffer->setFrameLength(frames);
  return buffer;
}

// start shifts the time axis, so blocks made with start 0, 480, 960 join into the same sine as one
// long call, with no phase jump at the seams.
std::vector<double> sine(double frequency, double rate, double peak, size_t frames, size_t start = 0) {
  std::vector<double> s(frames);
  for (size_t i = 0; i < frames; ++i) s[i] = peak * std::sin(2 * std::numbers::pi * frequency * double(start + i) / rate);
  return s;
}

// An input block that hands out the queued buffers one per request, then noDataNow (or
// endOfStream when `ends`), counting its calls.
struct Feeder {
  std::vector<std::shared_ptr<PCMBuffer>> queue;
  size_t next = 0;
  int calls = 0;
  bool ends = false;

  // The returned block holds a pointer to this Feeder, which must therefore outlive it and stay
  // where it is. Blocks from several block() calls share one position in the queue, so a later
  // convert() goes on where the earlier one stopped.
  ConverterInputBlock block() {
    return [this](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
      ++calls;
      if (next < queue.size()) {
        *status = ConverterInputStatus::haveData;
        return queue[next++];
      }
      *status = ends ? ConverterInputStatus::endOfStream : ConverterInputStatus::noDataNow;
      return nullptr;
    };
  }
};

// Copies the valid frames of the first channel, not the whole capacity, so the result stays
// unchanged when the buffer is reused for another call.
std::vector<int16_t> samplesOf(const PCMBuffer& buffer) {
  const int16_t* p = buffer.int16ChannelData()[0];
  return {p, p + buffer.frameLength()};
}

// Output capacity the capture callback gives a buffer of `frames` input frames.
uint32_t callbackCapacity(const AudioConverter& converter, size_t frames) {
  // 480 frames from 48000 to 16000 Hz give 160 + 64 = 224; 512 frames from 44100 Hz give 185.8,
  // rounded up to 186, + 64 = 250.
  return uint32_t(std::ceil(double(frames) * converter.outputFormat()->sampleRate() /
                            converter.inputFormat()->sampleRate())) + 64;
}

// One conversion as the capture callback runs it: the input handed over on the first request
// only, into an output of the callback's capacity. Appends what came out to `out`.
void convertAsCallback(AudioConverter& converter, const std::shared_ptr<PCMBuffer>& input, std::vector<int16_t>& out) {
  bool handedOver = false;
  auto output = PCMBuffer::withCapacity(converter.outputFormat(), callbackCapacity(converter, input->frameLength()));
  std::unique_ptr<ConverterError> error;
  // The status returned is not checked, because both a full output and a dry input are normal
  // here. Frames that did not fit stay in the converter for the next call, and those held after
  // the last call are not collected, so totals can fall a little short.
  converter.convert(*output, &error, [&](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
    *status = handedOver ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
    // A second request in the same call gets no data, so the converter has to return with what it
    // has made so far.
    if (handedOver) return nullptr;
    handedOver = true;
    return input;
  });
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(handedOver) << "the converter did not take the buffer";
  const auto got = samplesOf(*output);
  out.insert(out.end(), got.begin(), got.end());
}

// The input cut into blocks of blockFrames, each converted as the capture callback does.
std::vector<int16_t> convertInBlocks(AudioConverter& converter, const std::vector<std::vector<double>>& input,
                                     size_t blockFrames) {
  std::vector<int16_t> out;
  const size_t total = input.at(0).size();
  for (size_t start = 0; start < total; start += blockFrames) {
    // The last block may be short: 88200 frames in blocks of 1024 make 86 full blocks and one of
    // 136. All channels must be as long as the first, since each is cut at the same places.
    const size_t n = std::min(blockFrames, total - start);
    std::vector<std::vector<double>> part;
    for (const auto& channel : input) part.emplace_back(channel.begin() + std::ptrdiff_t(start), channel.begin() + std::ptrdiff_t(start + n));
    convertAsCallback(converter, bufferOf(converter.inputFormat(), part), out);
  }
  return out;
}

TEST(AudioConverterTest, MakeRefusesWhatItCannotServe) {
  auto stereo48k = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 2, true);
  // Formats built by hand, bypassing AudioFormat::make's checks.
  AudioStreamBasicDescription noFrameBytes = stereo48k->streamDescription();
  noFrameBytes.mBytesPerFrame = 0;
  auto handNoFrameBytes = std::make_shared<const AudioFormat>(noFrameBytes, CommonFormat::pcmFloat32);
  // The description says 16-bit integer while the label says float32, so reading the samples by
  // the label would take them for the wrong type and size.
  auto handMislabelled = std::make_shared<const AudioFormat>(
      AudioFormat::make(CommonFormat::pcmInt16, 48000, 2, true)->streamDescription(), CommonFormat::pcmFloat32);
  struct Case {
    std::string name;
    std::shared_ptr<const AudioFormat> from, to;
    bool accepted;
  };
  // The limit cases are derived from kMaxRateRatio, so they follow it when it changes: dividing by
  // it lands exactly on the limit, and the further 1.01 goes just past it. The upsampling case has
  // a ratio of 16000 / 0.001, or 16 million.
  const Case cases[] = {
      {"float32 stereo 48 kHz to int16 mono 16 kHz", stereo48k, outputAt(16000), true},
      {"same rate", AudioFormat::make(CommonFormat::pcmInt32, 16000, 3, false), outputAt(16000), true},
      {"upsampling", AudioFormat::make(CommonFormat::pcmInt16, 8000, 1, true), outputAt(48000), true},
      {"ratio at the limit", stereo48k, outputAt(48000 / AudioConverter::kMaxRateRatio), true},
      {"ratio past the limit", stereo48k, outputAt(48000 / AudioConverter::kMaxRateRatio / 1.01), false},
      {"upsampling past the limit", AudioFormat::make(CommonFormat::pcmFloat32, 1e-3, 1, true), outputAt(16000), false},
      {"float output", stereo48k, AudioFormat::make(CommonFormat::pcmFloat32, 16000, 1, true), false},
      {"stereo output", stereo48k, AudioFormat::make(CommonFormat::pcmInt16, 16000, 2, true), false},
      {"separate mono output", stereo48k, AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, false), false},
      {"hand-built input without bytes per frame", handNoFrameBytes, outputAt(16000), false},
      {"hand-built input whose sample type contradicts its flags", handMislabelled, outputAt(16000), false},
      {"no input format", nullptr, outputAt(16000), false},
      {"no output format", stereo48k, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = AudioConverter::make(c.from, c.to);
    // An assertion here rather than an expectation, as the checks below depend on the outcome
    // being the planned one.
    ASSERT_EQ(converter != nullptr, c.accepted);
    if (converter) {
      // These compare pointers, so the converter must hand back the very format objects it was
      // given, not equal copies.
      EXPECT_EQ(converter->inputFormat(), c.from);
      EXPECT_EQ(converter->outputFormat(), c.to);
    }
  }
}

// At equal rates nothing is filtered, so every sample's rounding and clipping shows.
TEST(AudioConverterTest, SampleValuesAtTheEdges) {
  // One step of the 16-bit output on the float scale, where 1.0 stands for 32768.
  const double lsb = 1.0 / 32768;
  struct Case {
    std::string name;
    CommonFormat common;
    uint32_t channels;
    bool interleaved;
    // One inner list per channel, so a column across the lists is one frame.
    std::vector<std::vector<double>> input;
    std::vector<int16_t> expected;
  };
  // Values are scaled to 16 bits, averaged over the channels, rounded with halves away from zero,
  // and clipped. Float 100.5 steps gives 101, and 1.0 would be 32768 and clips to 32767. An int32
  // is divided by 65536: 32768 is half a step and gives 1, 32767 gives 0. Stereo -32768 and 32767
  // average -0.5, which gives -1. NaN counts as 0 before averaging, so NaN with 0.5 gives 0.25, or
  // 8192, while infinities clip to the ends of the range.
  const Case cases[] = {
      {"float32 full scale and beyond", CommonFormat::pcmFloat32, 1, true,
       {{1.0, -1.0, 1.0001, -1.0001, 4.0, -4.0, 1.0 - lsb, 0.0}},
       {32767, -32768, 32767, -32768, 32767, -32768, 32767, 0}},
      {"float32 one LSB and halves", CommonFormat::pcmFloat32, 1, true,
       {{lsb, -lsb, 0.5 * lsb, -0.5 * lsb, 0.49 * lsb, -0.49 * lsb, 1.5 * lsb, 100.5 * lsb}},
       {1, -1, 1, -1, 0, 0, 2, 101}},
      {"float not finite", CommonFormat::pcmFloat32, 1, true, {{kNaN, kInf, -kInf, 0.25}}, {0, 32767, -32768, 8192}},
      {"float64 edges", CommonFormat::pcmFloat64, 1, true,
       {{1.0, -1.0, lsb, -lsb, 0.5 * lsb, kNaN, 1e300, -1e300}}, {32767, -32768, 1, -1, 1, 0, 32767, -32768}},
      {"int16 passes unchanged", CommonFormat::pcmInt16, 1, true,
       {{32767, -32768, 1, -1, 0, 12345}}, {32767, -32768, 1, -1, 0, 12345}},
      {"int32 full scale and the 16-bit LSB", CommonFormat::pcmInt32, 1, true,
       {{2147483647.0, -2147483648.0, 65536, 32768, 32767, -32768, -32769, 65535}},
       {32767, -32768, 1, 1, 0, -1, -1, 1}},
      {"int16 stereo averaged", CommonFormat::pcmInt16, 2, true,
       {{100, 32767, -32768, -32768, 1}, {300, 32767, -32768, 32767, 2}}, {200, 32767, -32768, -1, 2}},
      {"float32 separate stereo averaged", CommonFormat::pcmFloat32, 2, false,
       {{0.5, 1.0, 1.0, kNaN}, {-0.5, 1.0, 0.5, 0.5}}, {0, 32767, 24576, 8192}},
      {"int32 three separate channels", CommonFormat::pcmInt32, 3, false,
       {{65536 * 3.0, 2147483647.0}, {0, 2147483647.0}, {0, 2147483647.0}}, {1, 32767}},
      {"float64 interleaved quad", CommonFormat::pcmFloat64, 4, true,
       {{1.0, 4 * lsb}, {1.0, 0}, {-1.0, 0}, {-1.0, 0}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = AudioFormat::make(c.common, 16000, c.channels, c.interleaved);
    auto converter = AudioConverter::make(from, outputAt(16000));
    ASSERT_NE(converter, nullptr);
    Feeder feeder{{bufferOf(from, c.input)}};
    // 64 frames is more than any case needs, so the call ends because the input runs dry and not
    // because the output is full.
    auto output = PCMBuffer::withCapacity(converter->outputFormat(), 64);
    std::unique_ptr<ConverterError> error;
    EXPECT_EQ(converter->convert(*output, &error, feeder.block()), ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(samplesOf(*output), c.expected);
  }
}

// Each call takes what the block offers, even into a full or empty output buffer; what does
// not fit comes out first on later calls, in order, once.
TEST(AudioConverterTest, OutputThatDoesNotFitComesOutOnLaterCalls) {
  auto from = AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, true);
  auto converter = AudioConverter::make(from, outputAt(16000));
  Feeder feeder{{bufferOf(from, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}), bufferOf(from, {{11, 12}})}};
  std::unique_ptr<ConverterError> error;
  auto out = PCMBuffer::withCapacity(converter->outputFormat(), 4);
  // Ten frames come in and four fit, so 5 to 10 stay in the converter. With the output full there
  // is no second request.
  EXPECT_EQ(converter->convert(*out, &error, feeder.block()), ConverterOutputStatus::haveData);
  EXPECT_EQ(samplesOf(*out), (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(feeder.calls, 1);

  auto none = PCMBuffer::withCapacity(converter->outputFormat(), 0);
  // With no room at all the call still takes 11 and 12, which queue up behind 5 to 10. A capture
  // callback cannot offer its buffer again, so a converter that skipped the request would lose it.
  EXPECT_EQ(converter->convert(*none, &error, feeder.block()), ConverterOutputStatus::haveData);
  EXPECT_EQ(none->frameLength(), 0u);
  EXPECT_EQ(feeder.calls, 2);  // the second buffer was taken all the same

  // The same output buffer is written from its start again, not appended to. Its four places take
  // 5 to 8, and the status stays haveData although the block had nothing more to give.
  EXPECT_EQ(converter->convert(*out, &error, feeder.block()), ConverterOutputStatus::haveData);
  EXPECT_EQ(samplesOf(*out), (std::vector<int16_t>{5, 6, 7, 8}));
  EXPECT_EQ(feeder.calls, 3);  // asked once, though the held frames filled the output

  auto five = PCMBuffer::withCapacity(converter->outputFormat(), 5);
  // Four frames are left for five places, so this call empties the converter and reports a dry
  // input. The next one finds nothing and must set the length back to 0, or the old samples would
  // be read again.
  EXPECT_EQ(converter->convert(*five, &error, feeder.block()), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(samplesOf(*five), (std::vector<int16_t>{9, 10, 11, 12}));
  EXPECT_EQ(converter->convert(*five, &error, feeder.block()), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(five->frameLength(), 0u);
  EXPECT_EQ(error, nullptr);
}

// As the capture runs it: one buffer per call, handed over on the first request, into the
// callback's capacity, while the resampler emits in bursts larger than that capacity.
TEST(AudioConverterTest, CaptureCallsLoseNothing) {
  struct Case {
    std::string name;
    double inputRate;
    uint32_t blockFrames;
  };
  const Case cases[] = {
      {"48 kHz in 480-frame buffers", 48000, 480},
      {"48 kHz in 512-frame buffers", 48000, 512},
      {"44.1 kHz in 480-frame buffers", 44100, 480},
      {"44.1 kHz in 512-frame buffers", 44100, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = AudioFormat::make(CommonFormat::pcmFloat32, c.inputRate, 1, true);
    auto converter = AudioConverter::make(from, outputAt(16000));
    ASSERT_NE(converter, nullptr);
    std::vector<float> tap(size_t(c.blockFrames));
    std::vector<uint8_t> listStorage(audioBufferListSize(1));
    // The storage is raw bytes because the list ends in a variable number of buffers, and
    // audioBufferListSize gives the room needed for one.
    auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
    list->mNumberBuffers = 1;
    // Channel count, size in bytes and data pointer: 480 floats are 1920 bytes. The pointer is
    // raw, so tap must not be resized while the list is in use.
    audioBufferAt(*list, 0) = {1, uint32_t(tap.size() * sizeof(float)), tap.data()};

    // Whole blocks within three seconds: 144000 / 480 = 300, and 132300 / 512 = 258 with the rest
    // dropped.
    const size_t blocks = size_t(3 * c.inputRate) / c.blockFrames;
    size_t handedOver = 0;
    std::vector<int16_t> out;
    for (size_t b = 0; b < blocks; ++b) {
      // The tone must not fit a block evenly. A lost block of 480 frames at 48 kHz takes away 9.97
      // periods of 997 Hz, a phase step of about 0.19 radians, well over the 0.05 that
      // checkPhaseContinuity allows. At 1000 Hz it would be exactly ten periods and go unnoticed.
      const std::vector<double> part = sine(997, c.inputRate, 0.5, c.blockFrames, b * c.blockFrames);
      // The same memory is filled afresh on each turn, so the converter must be done with the
      // previous block's samples by then.
      std::copy(part.begin(), part.end(), tap.begin());
      auto input = PCMBuffer::borrowing(from, list);
      ASSERT_NE(input, nullptr);
      convertAsCallback(*converter, input, out);
      handedOver += input->frameLength();
    }
    EXPECT_EQ(handedOver, blocks * c.blockFrames);
    // None lost, none repeated: behind input x ratio by no more than the filter delay and one
    // burst (well under 40 ms), never ahead of it.
    const double expected = double(handedOver) * 16000 / c.inputRate;
    // For 48 kHz in 480-frame blocks 48000 frames are expected, so between 47360 and 48001 pass.
    EXPECT_LE(double(out.size()), expected + 1);
    EXPECT_GE(double(out.size()), expected - 0.040 * 16000);
    // Leaves out the first 0.1 s, where the filter is still filling up and the tone has not
    // reached its level.
    const auto steady = std::span<const int16_t>(out).subspan(1600);
    const PhaseContinuity continuity = checkPhaseContinuity(steady, 16000);
    EXPECT_TRUE(continuity.continuous) << "phase off by " << continuity.worstPhaseError << " at "
                                       << continuity.worstBlockStart;
    EXPECT_NEAR(continuity.frequency, 997, 0.1);
    // Peak 0.5 of full scale is 16384. The phase check allows for a steady change of level, so the
    // amplitude is tested on its own.
    EXPECT_NEAR(fitSine(steady, 16000, 997).amplitude, 16384, 16384 * 0.01);
  }
}

TEST(AudioConverterTest, PullsUntilFullOrDry) {
  auto from = AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, true);
  auto converter = AudioConverter::make(from, outputAt(16000));
  Feeder feeder{{bufferOf(from, {{1, 2}}), bufferOf(from, {{3}}), bufferOf(from, {{4, 5, 6}})}};
  auto out = PCMBuffer::withCapacity(converter->outputFormat(), 100);
  std::unique_ptr<ConverterError> error;
  // Buffers of 2, 1 and 3 frames are joined in one call; the fourth request is the one answered
  // with noDataNow.
  EXPECT_EQ(converter->convert(*out, &error, feeder.block()), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(samplesOf(*out), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(feeder.calls, 4);

  // A block that always has data is only asked while there is room.
  int calls = 0;
  auto same = bufferOf(from, {{7, 8, 9}});
  auto endless = [&](uint32_t, ConverterInputStatus* status) {
    ++calls;
    *status = ConverterInputStatus::haveData;
    return same;
  };
  auto eight = PCMBuffer::withCapacity(converter->outputFormat(), 8);
  // After two buffers 6 of 8 places are filled, so a third is asked for. It brings 9 frames in
  // all, the last of which is held back, and the full output stops the requests; without that stop
  // this block would keep the call going for ever.
  EXPECT_EQ(converter->convert(*eight, &error, endless), ConverterOutputStatus::haveData);
  EXPECT_EQ(samplesOf(*eight), (std::vector<int16_t>{7, 8, 9, 7, 8, 9, 7, 8}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(error, nullptr);
}

TEST(AudioConverterTest, ResamplesToTheOutputRate) {
  struct Case {
    std::string name;
    CommonFormat common;
    uint32_t channels;
    bool interleaved;
    double inputRate, outputRate;
    size_t blockFrames;
  };
  const Case cases[] = {
      {"float32 stereo 48 kHz to 16 kHz", CommonFormat::pcmFloat32, 2, true, 48000, 16000, 480},
      {"float32 separate 44.1 kHz to 16 kHz", CommonFormat::pcmFloat32, 2, false, 44100, 16000, 1024},
      {"int16 mono 8 kHz to 16 kHz", CommonFormat::pcmInt16, 1, true, 8000, 16000, 160},
      {"float64 mono 96 kHz to 48 kHz", CommonFormat::pcmFloat64, 1, true, 96000, 48000, 512},
      {"int32 stereo 22.05 kHz to 16 kHz", CommonFormat::pcmInt32, 2, true, 22050, 16000, 441},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = AudioFormat::make(c.common, c.inputRate, c.channels, c.interleaved);
    auto converter = AudioConverter::make(from, outputAt(c.outputRate));
    ASSERT_NE(converter, nullptr);
    // 1 kHz at half scale (-6 dBFS), two seconds, the same on every channel.
    const size_t frames = size_t(2 * c.inputRate);
    // bufferOf() takes integers as given, so half scale has to be 16384 for int16 and 1073741824
    // for int32. The output amplitude is then the same in all cases.
    double scale = 0.5;
    if (c.common == CommonFormat::pcmInt16) scale *= 32768;
    if (c.common == CommonFormat::pcmInt32) scale *= 2147483648.0;
    // With equal channels the average over them is the signal itself, so mixing down does not
    // change the level.
    const std::vector<std::vector<double>> input(c.channels, sine(1000, c.inputRate, scale, frames));
    const std::vector<int16_t> out = convertInBlocks(*converter, input, c.blockFrames);

    // Held back by the filter's delay, but no more than a few milliseconds of it.
    EXPECT_LE(out.size(), size_t(2 * c.outputRate));
    // Two percent of two seconds is 40 ms: 31360 of 32000 frames at 16 kHz, 94080 of 96000 at 48
    // kHz.
    EXPECT_GE(out.size(), size_t(2 * c.outputRate * 0.98));
    // Drops the first quarter, about half a second, so that the filter's start does not count in
    // the fit.
    const auto steady = std::span<const int16_t>(out).subspan(out.size() / 4);
    EXPECT_NEAR(dominantFrequency(steady, c.outputRate), 1000, 0.5);
    const SineFit fit = fitSine(steady, c.outputRate, 1000);
    EXPECT_NEAR(fit.amplitude, 16384, 16384 * 0.01);  // within 0.1 dB
    EXPECT_LT(fit.residualRms, 2.0);                  // about the int16 rounding noise
    EXPECT_TRUE(checkPhaseContinuity(steady, c.outputRate).continuous);
  }
}

TEST(AudioConverterTest, TonesAboveTheOutputNyquistAreRemoved) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  // The output rate is 16000 Hz, so its Nyquist limit is 8000 Hz. Unfiltered, 9000 Hz would fold
  // to 7000 Hz, and 12000 and 20000 Hz both to 4000 Hz.
  for (double frequency : {9000.0, 12000.0, 20000.0}) {
    SCOPED_TRACE(frequency);
    auto converter = AudioConverter::make(from, outputAt(16000));
    const std::vector<int16_t> out = convertInBlocks(*converter, {sine(frequency, 48000, 0.9, 48000)}, 480);
    // Also keeps subspan(4000) below within bounds, which it does not check for itself.
    ASSERT_GT(out.size(), 8000u);
    // A full-scale alias would be about -4 dBFS; what is left is below -90 dB of it.
    EXPECT_LT(rmsDbfs(std::span<const int16_t>(out).subspan(4000)), -90);
  }
}

// The filter history carries from call to call: how the input is cut does not change a sample.
TEST(AudioConverterTest, BlockSizeDoesNotChangeTheOutput) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 44100, 1, true);
  const std::vector<double> signal = sine(440, 44100, 0.7, 44100);
  std::vector<std::vector<int16_t>> outputs;
  // The first size takes the whole signal in one call and serves as the reference. Blocks of 7
  // frames make 6300 calls at about 2.5 output frames each, so the position between output samples
  // has to carry over exactly.
  for (size_t block : {size_t(44100), size_t(1024), size_t(441), size_t(7)}) {
    auto converter = AudioConverter::make(from, outputAt(16000));
    outputs.push_back(convertInBlocks(*converter, {signal}, block));
  }
  for (size_t i = 1; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    // The lengths may differ at the end, where frames still held after the last call are not
    // collected. The lower bound keeps a nearly empty output from passing as equal.
    const size_t common = std::min(outputs[0].size(), outputs[i].size());
    ASSERT_GT(common, 15000u);
    EXPECT_TRUE(std::equal(outputs[i].begin(), outputs[i].begin() + std::ptrdiff_t(common), outputs[0].begin()));
  }
}

TEST(AudioConverterTest, EndOfStreamFlushesTheTailThenStartsAfresh) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  // One converter serves both streams, since the test is about what the first leaves behind in it.
  auto converter = AudioConverter::make(from, outputAt(16000));
  std::vector<double> phases;
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    Feeder feeder;
    feeder.ends = true;
    for (size_t start = 0; start < 48000; start += 480) feeder.queue.push_back(bufferOf(from, {sine(1000, 48000, 0.5, 480, start)}));
    std::vector<int16_t> out;
    // Smaller than the stream's 16000 output frames, so the result, tail included, must come out
    // over at least 16 calls.
    auto output = PCMBuffer::withCapacity(converter->outputFormat(), 1000);
    std::unique_ptr<ConverterError> error;
    ConverterOutputStatus status = ConverterOutputStatus::haveData;
    // The limit of 100 calls ends the loop if endOfStream is not reported; the status check after
    // it then fails.
    for (int calls = 0; status == ConverterOutputStatus::haveData && calls < 100; ++calls) {
      status = converter->convert(*output, &error, feeder.block());
      const auto got = samplesOf(*output);
      out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    EXPECT_EQ(error, nullptr);
    // Every input frame is accounted for: one second in, one second out.
    EXPECT_NEAR(double(out.size()), 16000, 1);
    // Both fits use output frames 1000 to 8999, so their phases can be compared directly. A shift
    // of one output frame would turn 1000 Hz by 0.39 radians, so the 0.01 allowed below is about a
    // fortieth of a frame.
    phases.push_back(fitSine(std::span<const int16_t>(out).subspan(1000, 8000), 16000, 1000).phase);
  }
  // The second stream starts where the first did: nothing of the first leaks into it.
  EXPECT_NEAR(phases[1], phases[0], 0.01);
}

TEST(AudioConverterTest, NonFiniteInputDoesNotPoisonTheFilter) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  auto converter = AudioConverter::make(from, outputAt(16000));
  std::vector<double> signal = sine(1000, 48000, 0.5, 96000);
  // The 100 samples from 0.1 s on cycle through NaN, infinity and 3e38. The last is finite as a
  // float, whose largest value is about 3.4e38, but sums of such values can overflow.
  for (size_t i = 4800; i < 4900; ++i) signal[i] = (i % 3 == 0) ? kNaN : (i % 3 == 1 ? kInf : 3e38);
  const std::vector<int16_t> out = convertInBlocks(*converter, {signal}, 480);
  ASSERT_GT(out.size(), 30000u);
  // Starts at 0.5 s, long after the bad samples end at about 0.102 s. Anything of them that stayed
  // in the filter would show as a wrong amplitude or a larger residual.
  const SineFit fit = fitSine(std::span<const int16_t>(out).subspan(8000), 16000, 1000);
  EXPECT_NEAR(fit.amplitude, 16384, 200);
  EXPECT_LT(fit.residualRms, 2.0);
}

TEST(AudioConverterTest, MisuseIsAnErrorAndTheNextCallWorks) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  // Matches the converter's input format, so the case that uses it can fail through its output
  // buffer alone.
  auto good = bufferOf(from, {sine(1000, 48000, 0.5, 480)});
  auto otherRate = bufferOf(AudioFormat::make(CommonFormat::pcmFloat32, 44100, 1, true), {sine(1000, 44100, 0.5, 441)});
  auto otherLayout = bufferOf(AudioFormat::make(CommonFormat::pcmFloat32, 48000, 2, true), {{0.1, 0.2}, {0.1, 0.2}});

  struct Case {
    std::string name;
    std::shared_ptr<const AudioFormat> outputFormat;
    ConverterInputBlock block;
  };
  const Case cases[] = {
      {"output buffer in another format", AudioFormat::make(CommonFormat::pcmInt16, 48000, 1, true),
       [&](uint32_t, ConverterInputStatus* s) { *s = ConverterInputStatus::haveData; return good; }},
      {"data without a buffer", outputAt(16000),
       [](uint32_t, ConverterInputStatus* s) { *s = ConverterInputStatus::haveData; return std::shared_ptr<PCMBuffer>(); }},
      {"input at another rate", outputAt(16000),
       [&](uint32_t, ConverterInputStatus* s) { *s = ConverterInputStatus::haveData; return otherRate; }},
      {"input in another layout", outputAt(16000),
       [&](uint32_t, ConverterInputStatus* s) { *s = ConverterInputStatus::haveData; return otherLayout; }},
      {"unknown status", outputAt(16000),
       [](uint32_t, ConverterInputStatus* s) { *s = ConverterInputStatus(7); return std::shared_ptr<PCMBuffer>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh converter for each case, so that an error in one cannot hide or cause an error in
    // the next.
    auto converter = AudioConverter::make(from, outputAt(16000));
    auto wrong = PCMBuffer::withCapacity(c.outputFormat, 100);
    std::unique_ptr<ConverterError> error;
    EXPECT_EQ(converter->convert(*wrong, &error, c.block), ConverterOutputStatus::error);
    // Must stop the test on failure, because the next line reads through the pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->message.empty());
    EXPECT_EQ(wrong->frameLength(), 0u);
    // Without an error slot it fails just the same.
    EXPECT_EQ(converter->convert(*wrong, nullptr, c.block), ConverterOutputStatus::error);

    // The converter goes on with the next, well-formed call.
    const std::vector<int16_t> out = convertInBlocks(*converter, {sine(1000, 48000, 0.5, 4800)}, 480);
    EXPECT_GT(out.size(), 1000u);
  }
}

TEST(AudioConverterTest, EmptyOrMissingInputEndsTheCall) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  auto converter = AudioConverter::make(from, outputAt(16000));
  auto empty = PCMBuffer::withCapacity(from, 10);  // frameLength 0
  int calls = 0;
  auto output = PCMBuffer::withCapacity(converter->outputFormat(), 100);
  std::unique_ptr<ConverterError> error;
  // The block would offer the same empty buffer for ever. Taking an empty buffer as a dry input
  // ends the call after one request, where asking again would loop without end.
  EXPECT_EQ(converter->convert(*output, &error,
                               [&](uint32_t, ConverterInputStatus* s) {
                                 ++calls;
                                 *s = ConverterInputStatus::haveData;
                                 return empty;
                               }),
            ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(calls, 1);
  // A default-constructed block has nothing to call, and that too counts as a dry input and not as
  // an error.
  EXPECT_EQ(converter->convert(*output, &error, ConverterInputBlock()), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(output->frameLength(), 0u);
  EXPECT_EQ(error, nullptr);
}

}  // namespace
