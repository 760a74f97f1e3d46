// Time of the conversion path of one capture cycle, as the capture callback runs it: wrap the
// tap's buffer without copying, make an output buffer of ceil(frames * out / in) + 64 frames,
// convert with an input block that hands the buffer over once. Also the cost of building a
// converter, which a rate correction pays on the capture queue.
//
//   build/bench/converter_throughput [--benchmark_filter=Cycle]
//
// "xRealtime" is how many times faster than the tap delivers audio one cycle runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio_converter.h"

namespace {

// One benchmark case, from which captureCycle derives its formats, its input bytes and its output
// capacity. The output is int16 mono for every case, so only its rate is listed.
struct Route {
  const char* name;
  CommonFormat common;
  uint32_t channels;
  bool interleaved;
  double inputRate;
  uint32_t frames;  // per cycle
  double outputRate;
};

// main's registered lambdas keep references to these elements, so the table has to live until the
// benchmarks have run.
const Route kRoutes[] = {
    {"f32_stereo_48k_480_to_16k", CommonFormat::pcmFloat32, 2, true, 48000, 480, 16000},
    {"f32_mono_48k_512_to_16k", CommonFormat::pcmFloat32, 1, true, 48000, 512, 16000},
    {"f32_separate_stereo_44k1_1024_to_16k", CommonFormat::pcmFloat32, 2, false, 44100, 1024, 16000},
    {"i16_stereo_48k_480_to_16k", CommonFormat::pcmInt16, 2, true, 48000, 480, 16000},
    {"f32_stereo_96k_960_to_48k", CommonFormat::pcmFloat32, 2, true, 96000, 960, 48000},
    {"f32_mono_16k_160_same_rate", CommonFormat::pcmFloat32, 1, true, 16000, 160, 16000},
};

// Interleaved or per-channel bytes of a 997 Hz sine at -6 dBFS.
std::vector<std::vector<uint8_t>> tapBytes(const Route& r, const AudioFormat& format) {
  const uint32_t buffers = format.bufferCount();
  const uint32_t perBuffer = format.isInterleaved() ? r.channels : 1;
  // A frame spans all channels when interleaved but one channel when separate, so both layouts
  // give the size of one sample: float32 stereo is 8 / 2 = 4 bytes interleaved and 4 / 1 = 4
  // separate.
  const size_t sampleBytes = format.bytesPerFrame() / perBuffer;
  std::vector<std::vector<uint8_t>> out(buffers, std::vector<uint8_t>(size_t(r.frames) * format.bytesPerFrame()));
  for (uint32_t b = 0; b < buffers; ++b) {
    for (uint32_t i = 0; i < r.frames; ++i) {
      const double v = 0.5 * std::sin(2 * std::numbers::pi * 997 * i / r.inputRate);
      for (uint32_t c = 0; c < perBuffer; ++c) {
        // For example, frame 3, channel 1 of interleaved float32 stereo starts at byte (3 * 2 + 1)
        // * 4 = 28.
        uint8_t* at = out[b].data() + (size_t(i) * perBuffer + c) * sampleBytes;
        if (r.common == CommonFormat::pcmInt16) {
          const auto s = int16_t(std::lround(v * 32767));
          std::memcpy(at, &s, sizeof s);
        } else {
          const auto s = float(v);
          std::memcpy(at, &s, sizeof s);
        }
      }
    }
  }
  return out;
}

// Formats, converter and input bytes are made once, outside the timed loop. The converter is kept
// across iterations, so what it holds back from one cycle carries into the next, as in a
// continuous capture.
void captureCycle(benchmark::State& state, const Route& r) {
  auto from = AudioFormat::make(r.common, r.inputRate, r.channels, r.interleaved);
  auto to = AudioFormat::make(CommonFormat::pcmInt16, r.outputRate, 1, true);
  auto converter = AudioConverter::make(from, to);
  if (!converter) {
    state.SkipWithError("converter refused");
    return;
  }
  auto bytes = tapBytes(r, *from);
  // The list stores raw pointers into `bytes`, so both must outlive the loop, and `bytes` must not
  // be resized after this.
  std::vector<uint8_t> listStorage(audioBufferListSize(uint32_t(bytes.size())));
  auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
  list->mNumberBuffers = uint32_t(bytes.size());
  for (uint32_t b = 0; b < bytes.size(); ++b) {
    audioBufferAt(*list, b) = {r.interleaved ? r.channels : 1, uint32_t(bytes[b].size()), bytes[b].data()};
  }
  // 1024 frames from 44100 to 16000 Hz come to 371.5, so the capacity is 372 + 64 = 436.
  const auto capacity = uint32_t(std::ceil(double(r.frames) * r.outputRate / r.inputRate)) + 64;

  int64_t produced = 0;
  for (auto _ : state) {
    auto input = PCMBuffer::borrowing(from, list);
    auto output = PCMBuffer::withCapacity(to, capacity);
    // Reset for each cycle, so that a further request within the same convert call gets noDataNow.
    // That leaves the stream open for the next cycle, where endOfStream would finish it.
    bool handedOver = false;
    std::unique_ptr<ConverterError> error;
    converter->convert(*output, &error, [&](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
      if (handedOver) {
        *status = ConverterInputStatus::noDataNow;
        return nullptr;
      }
      handedOver = true;
      *status = ConverterInputStatus::haveData;
      return input;
    });
    produced += output->frameLength();
    benchmark::DoNotOptimize(output->int16ChannelData()[0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * r.frames);
  // Seconds of audio per cycle, which the library multiplies by the iterations and divides by the
  // time: 480 frames at 48000 Hz are 0.01 s, so a 10 us cycle shows 1000.
  state.counters["xRealtime"] =
      benchmark::Counter(double(r.frames) / r.inputRate, benchmark::Counter::kIsIterationInvariantRate);
  // An average, since a single cycle may give out more or fewer frames than the rate ratio says.
  state.counters["outFramesPerCycle"] = double(produced) / double(state.iterations());
}

void makeConverter(benchmark::State& state) {
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 2, true);
  auto to = AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, true);
  // The temporary converter is destroyed in each iteration, so the time includes its teardown.
  for (auto _ : state) benchmark::DoNotOptimize(AudioConverter::make(from, to));
}

}  // namespace

int main(int argc, char** argv) {
  for (const Route& r : kRoutes) {
    benchmark::RegisterBenchmark((std::string("Cycle/") + r.name).c_str(),
                                 [&r](benchmark::State& state) { captureCycle(state, r); });
  }
  benchmark::RegisterBenchmark("MakeConverter/f32_stereo_48k_to_16k", makeConverter);
  // Removes the flags the library knows from argv, so the check after it sees only leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
