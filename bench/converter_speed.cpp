// Speed of the conversion path of one capture cycle, run as the capture callback runs it:
// 48000 Hz float32 mono in 480-frame buffers, each wrapped without copying
// (PCMBuffer::borrowing over a one-entry list), converted into a fresh output buffer of
// ceil(480 * 16000 / 48000) + 64 frames of int16 at 16000 Hz with an input block that hands
// the buffer over once. Timed in-process, on this thread only, in rounds of 600 s of audio
// after a warm-up; each round prints its factor by the wall clock and by this thread's CPU
// time (the latter less moved by other load on the machine).
//
//   build/bench/converter_speed [--rounds N] [--phase linear|intermediate|minimum] [--large-dft N]
//
// The phase and DFT options measure other resampler settings than the converter's own.
// The last line, realtime_factor, is the median of the rounds' wall-clock factors: seconds of
// audio converted per second.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/formats/audio_converter.h"
#include "platform/formats/soxr_converter.h"

namespace {

constexpr double kInputRate = 48000;
constexpr double kOutputRate = 16000;
constexpr uint32_t kBlockFrames = 480;
constexpr double kRoundSeconds = 600;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
  std::fprintf(stderr, "usage: converter_speed [--rounds N] [--phase linear|intermediate|minimum] [--large-dft N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::optional<ResamplerSettings> settings;  // none: AudioConverter::make's own
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[i + 1];
    if (arg == "--rounds") {
      rounds = std::max(1, std::atoi(value.c_str()));
      continue;
    }
    if (!settings) settings = ResamplerSettings{};
    if (arg == "--phase" && value == "linear") settings->phase = ResamplerSettings::Phase::linear;
    else if (arg == "--phase" && value == "intermediate") settings->phase = ResamplerSettings::Phase::intermediate;
    else if (arg == "--phase" && value == "minimum") settings->phase = ResamplerSettings::Phase::minimum;
    else if (arg == "--large-dft") settings->log2LargeDftSize = unsigned(std::atoi(value.c_str()));
    else return usage();
  }
  auto from = AudioFormat::make(CommonFormat::pcmFloat32, kInputRate, 1, true);
  auto to = AudioFormat::make(CommonFormat::pcmInt16, kOutputRate, 1, true);
  std::shared_ptr<AudioConverter> converter =
      settings ? std::shared_ptr<AudioConverter>(SoxrConverter::make(from, to, *settings)) : AudioConverter::make(from, to);
  if (!converter) {
    std::fprintf(stderr, "converter refused\n");
    return 1;
  }
  // One second of a 997 Hz sine at -6 dBFS, played round and round: a hundred different
  // buffers, small enough to stay in cache as a buffer just delivered by the tap would be.
  std::vector<float> tap(size_t(kInputRate), 0.0f);
  for (size_t i = 0; i < tap.size(); ++i) tap[i] = float(0.5 * std::sin(2 * std::numbers::pi * 997 * double(i) / kInputRate));
  const uint32_t capacity = uint32_t(std::ceil(double(kBlockFrames) * kOutputRate / kInputRate)) + 64;
  const size_t blocksPerTap = tap.size() / kBlockFrames;

  size_t next = 0;
  int64_t produced = 0;
  int64_t checksum = 0;
  int64_t failures = 0;
  // One capture cycle: the callback's own work around the converter, and the converter.
  const auto cycle = [&] {
    alignas(AudioBufferList) unsigned char listStorage[audioBufferListSize(1)];
    auto* list = reinterpret_cast<AudioBufferList*>(listStorage);
    list->mNumberBuffers = 1;
    audioBufferAt(*list, 0) = {1, uint32_t(kBlockFrames * sizeof(float)), tap.data() + next * kBlockFrames};
    next = (next + 1) % blocksPerTap;
    auto input = PCMBuffer::borrowing(from, list);
    auto output = PCMBuffer::withCapacity(to, capacity);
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
    if (error || !handedOver) ++failures;
    const uint32_t frames = output->frameLength();
    produced += frames;
    if (frames != 0) checksum += output->int16ChannelData()[0][frames - 1];
  };

  for (size_t i = 0; i < size_t(10 * kInputRate / kBlockFrames); ++i) cycle();  // warm-up

  const size_t cyclesPerRound = size_t(kRoundSeconds * kInputRate / kBlockFrames);
  std::vector<double> wallFactors;
  std::vector<double> cpuFactors;
  for (int r = 0; r < rounds; ++r) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuSeconds();
    for (size_t i = 0; i < cyclesPerRound; ++i) cycle();
    const double cpu = threadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    wallFactors.push_back(kRoundSeconds / wall);
    cpuFactors.push_back(kRoundSeconds / cpu);
    std::printf("round %d: %.0f s of audio, wall %.3f s (%.0fx), thread cpu %.3f s (%.0fx), %.3f us per cycle\n", r + 1,
                kRoundSeconds, wall, wallFactors.back(), cpu, cpuFactors.back(), wall / double(cyclesPerRound) * 1e6);
  }
  const double expected = double(produced) / double(cyclesPerRound * size_t(rounds) + size_t(10 * kInputRate / kBlockFrames));
  std::printf("output frames per cycle: %.3f (expected %.3f), failures %lld, checksum %lld\n", expected,
              kBlockFrames * kOutputRate / kInputRate, (long long)failures, (long long)checksum);
  std::printf("cpu_realtime_factor: %.0f\n", median(cpuFactors));
  std::printf("realtime_factor: %.0f\n", median(wallFactors));
  return failures == 0 ? 0 : 1;
}
