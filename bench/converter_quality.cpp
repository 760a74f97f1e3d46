// What the converter does to the sound, driven as the capture callback drives it: float32
// mono in 480-frame buffers, each wrapped without copying and handed over once, into an output
// of ceil(480 * out / in) + 64 frames. Prints one JSON object keyed by rate pair:
//
//   sinad_db        997 Hz sine at -1 dBFS: the sine against everything else in the output
//                   (noise, distortion, rounding), in dB, past the first 0.25 s
//   alias_dbfs      12 kHz sine at -1 dBFS, above the output's Nyquist: RMS level of what
//                   leaks into the output past the first 0.25 s, in dBFS (-200: all zero)
//   passband_7k_db  gain at 7 kHz, in dB
//   silence_exact   digital silence in gives exact zeros out
//   delay_ms_max    largest lag of output behind input over the runs: after every call,
//                   (input frames taken x out / in - output frames handed out) / out, in ms;
//                   the filter's delay plus output held back for a later call
//   exact           (equal rates) every int16 value, as float32 k/32768 and as int16, comes
//                   out unchanged
//
//   build/bench/converter_quality [--phase linear|intermediate|minimum] [--large-dft N]
//
// The options measure other resampler settings than the converter's own.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/formats/audio_converter.h"
#include "platform/formats/soxr_converter.h"

namespace {

constexpr uint32_t kBlockFrames = 480;
constexpr double kOutputRate = 16000;
const double kMinus1dBFS = std::pow(10.0, -1.0 / 20);

std::optional<ResamplerSettings> settings;  // none: AudioConverter::make's own

std::shared_ptr<AudioConverter> makeConverter(const std::shared_ptr<const AudioFormat>& from,
                                              const std::shared_ptr<const AudioFormat>& to) {
  if (settings) return SoxrConverter::make(from, to, *settings);
  return AudioConverter::make(from, to);
}

struct Run {
  std::vector<int16_t> out;
  double maxLagMs = 0;
};

// Converts `signal` in `format` (raw samples, kBlockFrames per call) as the capture does.
template <typename Sample>
Run convert(CommonFormat common, double inputRate, const std::vector<Sample>& signal) {
  auto from = AudioFormat::make(common, inputRate, 1, true);
  auto to = AudioFormat::make(CommonFormat::pcmInt16, kOutputRate, 1, true);
  auto converter = makeConverter(from, to);
  if (!converter) {
    std::fprintf(stderr, "converter refused %g -> %g\n", inputRate, kOutputRate);
    std::exit(1);
  }
  Run run;
  run.out.reserve(size_t(double(signal.size()) * kOutputRate / inputRate) + 1024);
  std::vector<uint8_t> listStorage(audioBufferListSize(1));
  auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
  list->mNumberBuffers = 1;
  const uint32_t capacity = uint32_t(std::ceil(kBlockFrames * kOutputRate / inputRate)) + 64;
  size_t taken = 0;
  for (size_t start = 0; start + kBlockFrames <= signal.size(); start += kBlockFrames) {
    audioBufferAt(*list, 0) = {1, uint32_t(kBlockFrames * sizeof(Sample)), const_cast<Sample*>(signal.data() + start)};
    auto input = PCMBuffer::borrowing(from, list);
    auto output = PCMBuffer::withCapacity(to, capacity);
    bool handedOver = false;
    std::unique_ptr<ConverterError> error;
    converter->convert(*output, &error, [&](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
      *status = handedOver ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
      if (handedOver) return nullptr;
      handedOver = true;
      return input;
    });
    if (error || !handedOver) {
      std::fprintf(stderr, "conversion failed at frame %zu\n", start);
      std::exit(1);
    }
    taken += kBlockFrames;
    const int16_t* p = output->int16ChannelData()[0];
    run.out.insert(run.out.end(), p, p + output->frameLength());
    const double lag = (double(taken) * kOutputRate / inputRate - double(run.out.size())) / kOutputRate * 1000;
    run.maxLagMs = std::max(run.maxLagMs, lag);
  }
  return run;
}

Run convertFloat(double inputRate, const std::vector<float>& signal) {
  return convert(CommonFormat::pcmFloat32, inputRate, signal);
}

std::vector<float> sine(double frequency, double rate, double peak, double seconds) {
  std::vector<float> s(size_t(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(peak * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
  return s;
}

// Least-squares fit of a*cos + b*sin at a known frequency over x[from..]: {amplitude, mean
// square of what is left}, both in full-scale units.
std::pair<double, double> fitSine(const std::vector<int16_t>& x, size_t from, double frequency) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (size_t n = from; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * double(n) / kOutputRate;
    const double c = std::cos(w), s = std::sin(w), v = x[n] / 32768.0;
    cc += c * c, ss += s * s, cs += c * s, xc += v * c, xs += v * s;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  double residual = 0;
  for (size_t n = from; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * double(n) / kOutputRate;
    const double e = x[n] / 32768.0 - (a * std::cos(w) + b * std::sin(w));
    residual += e * e;
  }
  return {std::hypot(a, b), residual / double(x.size() - from)};
}

double round2(double v) { return std::round(v * 100) / 100 + 0.0; }  // + 0.0: no "-0.0"

nlohmann::ordered_json measure(double inputRate) {
  const size_t skip = size_t(0.25 * kOutputRate);  // past the filter's start
  double maxLag = 0;
  nlohmann::ordered_json result;
  const bool resampling = inputRate != kOutputRate;

  const Run tone = convertFloat(inputRate, sine(997, inputRate, kMinus1dBFS, 10));
  maxLag = std::max(maxLag, tone.maxLagMs);
  const auto [amplitude, noise] = fitSine(tone.out, skip, 997);
  result["sinad_db"] = round2(10 * std::log10(amplitude * amplitude / 2 / noise));

  if (resampling) {
    const Run alias = convertFloat(inputRate, sine(12000, inputRate, kMinus1dBFS, 3));
    maxLag = std::max(maxLag, alias.maxLagMs);
    double sum = 0;
    for (size_t n = skip; n < alias.out.size(); ++n) sum += double(alias.out[n]) * alias.out[n];
    result["alias_dbfs"] = sum == 0 ? -200.0 : round2(10 * std::log10(sum / double(alias.out.size() - skip) / (32768.0 * 32768.0)));
  }

  const Run pass = convertFloat(inputRate, sine(7000, inputRate, kMinus1dBFS, 3));
  maxLag = std::max(maxLag, pass.maxLagMs);
  result["passband_7k_db"] = round2(20 * std::log10(fitSine(pass.out, skip, 7000).first / kMinus1dBFS));

  const Run silence = convertFloat(inputRate, std::vector<float>(size_t(3 * inputRate), 0.0f));
  maxLag = std::max(maxLag, silence.maxLagMs);
  result["silence_exact"] = !silence.out.empty() && std::all_of(silence.out.begin(), silence.out.end(), [](int16_t s) { return s == 0; });

  if (!resampling) {
    // Every int16 value, then a stretch of full-scale noise, as float32 and as int16.
    std::vector<int16_t> values;
    for (int v = -32768; v <= 32767; ++v) values.push_back(int16_t(v));
    uint32_t state = 12345;
    for (int i = 0; i < 96000; ++i) values.push_back(int16_t((state = state * 1664525u + 1013904223u) >> 16));
    values.resize(values.size() / kBlockFrames * kBlockFrames);
    std::vector<float> floats(values.size());
    std::transform(values.begin(), values.end(), floats.begin(), [](int16_t v) { return float(v / 32768.0); });
    const Run fromFloat = convertFloat(inputRate, floats);
    const Run fromInt16 = convert(CommonFormat::pcmInt16, inputRate, values);
    maxLag = std::max({maxLag, fromFloat.maxLagMs, fromInt16.maxLagMs});
    result["exact"] = fromFloat.out == values && fromInt16.out == values;
  }
  result["delay_ms_max"] = round2(maxLag);
  return result;
}

int usage() {
  std::fprintf(stderr, "usage: converter_quality [--phase linear|intermediate|minimum] [--large-dft N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (!settings) settings = ResamplerSettings{};
    if (arg == "--phase") {
      if (value == "linear") settings->phase = ResamplerSettings::Phase::linear;
      else if (value == "intermediate") settings->phase = ResamplerSettings::Phase::intermediate;
      else if (value == "minimum") settings->phase = ResamplerSettings::Phase::minimum;
      else return usage();
    } else if (arg == "--large-dft") {
      settings->log2LargeDftSize = unsigned(std::atoi(value.c_str()));
    } else {
      return usage();
    }
  }
  nlohmann::ordered_json all;
  all["48000->16000"] = measure(48000);
  all["44100->16000"] = measure(44100);
  all["16000->16000"] = measure(16000);
  std::printf("%s\n", all.dump().c_str());
  return 0;
}
