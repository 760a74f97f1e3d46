// What the converter does to the sound, route by route, driven the way the capture callback
// drives it (one tap buffer per call, output of ceil(frames * out / in) + 64 frames):
//
//   thd+n    residual after fitting the 1 kHz test sine at -6 dBFS, relative to the sine (dB)
//   gain     level of a -6 dBFS sine at each frequency, relative to its input level (dB)
//   alias    strongest leftover of a -1 dBFS tone above the output Nyquist, relative to it
//            (dB; "all 0" when every output sample rounds to zero)
//   delay    output frames from a click's input time to its output peak
//   spare    fewest unused output frames of any call (0 means a call filled its buffer)
//
//   build/bench/converter_quality
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "platform/audio_converter.h"

namespace {

struct Route {
  const char* name;
  CommonFormat common;
  uint32_t channels;
  double inputRate;
  uint32_t frames;  // per call
  double outputRate;
};

struct Run {
  std::vector<double> out;  // produced samples, full scale 1.0
  uint32_t spare = UINT32_MAX;
};

// The signal goes to every channel alike, so the mono mix is the signal itself.
Run convert(const Route& r, const std::vector<double>& signal) {
  auto from = AudioFormat::make(r.common, r.inputRate, r.channels, true);
  auto to = AudioFormat::make(CommonFormat::pcmInt16, r.outputRate, 1, true);
  auto converter = AudioConverter::make(from, to);
  Run run;
  if (!converter) return run;
  const size_t sampleBytes = from->bytesPerFrame() / r.channels;
  for (size_t start = 0; start + r.frames <= signal.size(); start += r.frames) {
    auto input = PCMBuffer::withCapacity(from, r.frames);
    auto* bytes = static_cast<uint8_t*>(input->mutableData(0));
    for (uint32_t i = 0; i < r.frames; ++i) {
      const double v = signal[start + i];
      for (uint32_t c = 0; c < r.channels; ++c) {
        uint8_t* at = bytes + (size_t(i) * r.channels + c) * sampleBytes;
        if (r.common == CommonFormat::pcmInt16) {
          const auto s = int16_t(std::clamp(std::lround(v * 32768), -32768L, 32767L));
          std::memcpy(at, &s, sizeof s);
        } else {
          const auto s = float(v);
          std::memcpy(at, &s, sizeof s);
        }
      }
    }
    input->setFrameLength(r.frames);
    const auto capacity = uint32_t(std::ceil(double(r.frames) * r.outputRate / r.inputRate)) + 64;
    auto output = PCMBuffer::withCapacity(to, capacity);
    bool handedOver = false;
    converter->convert(*output, nullptr, [&](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PCMBuffer> {
      *status = handedOver ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
      if (handedOver) return nullptr;
      handedOver = true;
      return input;
    });
    run.spare = std::min(run.spare, capacity - output->frameLength());
    const int16_t* p = output->int16ChannelData()[0];
    for (uint32_t i = 0; i < output->frameLength(); ++i) run.out.push_back(p[i] / 32768.0);
  }
  return run;
}

std::vector<double> sine(double frequency, double rate, double peak, size_t frames) {
  std::vector<double> s(frames);
  for (size_t i = 0; i < frames; ++i) s[i] = peak * std::sin(2 * std::numbers::pi * frequency * double(i) / rate);
  return s;
}

// Least-squares fit of a*cos + b*sin + c at a known frequency; returns {amplitude, residual rms}.
std::pair<double, double> fitSine(const std::vector<double>& x, size_t from, double frequency, double rate) {
  double m[3][4] = {};
  for (size_t n = from; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * double(n) / rate;
    const double basis[3] = {std::cos(w), std::sin(w), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      m[i][3] += basis[i] * x[n];
    }
  }
  for (int i = 0; i < 3; ++i) {  // Gauss-Jordan; the normal matrix is well conditioned here
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double f = m[k][i] / m[i][i];
      for (int j = 0; j < 4; ++j) m[k][j] -= f * m[i][j];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
  double residual = 0;
  for (size_t n = from; n < x.size(); ++n) {
    const double w = 2 * std::numbers::pi * frequency * double(n) / rate;
    const double e = x[n] - (a * std::cos(w) + b * std::sin(w) + c);
    residual += e * e;
  }
  return {std::hypot(a, b), std::sqrt(residual / double(x.size() - from))};
}

double rms(const std::vector<double>& x, size_t from) {
  double sum = 0;
  for (size_t n = from; n < x.size(); ++n) sum += x[n] * x[n];
  return std::sqrt(sum / double(std::max<size_t>(1, x.size() - from)));
}

double dB(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

}  // namespace

int main() {
  const Route routes[] = {
      {"f32 stereo 48000 -> 16000", CommonFormat::pcmFloat32, 2, 48000, 480, 16000},
      {"f32 stereo 44100 -> 16000", CommonFormat::pcmFloat32, 2, 44100, 441, 16000},
      {"f32 stereo 96000 -> 16000", CommonFormat::pcmFloat32, 2, 96000, 960, 16000},
      {"i16 stereo 48000 -> 16000", CommonFormat::pcmInt16, 2, 48000, 480, 16000},
      {"f32 mono   16000 -> 16000", CommonFormat::pcmFloat32, 1, 16000, 160, 16000},
      {"f32 mono    8000 -> 16000", CommonFormat::pcmFloat32, 1, 8000, 80, 16000},
      {"f32 stereo 44100 -> 48000", CommonFormat::pcmFloat32, 2, 44100, 441, 48000},
  };
  const double gainFrequencies[] = {100, 1000, 3000, 6000, 7000, 7500};

  std::printf("%-27s %8s", "route", "thd+n");
  for (double f : gainFrequencies) {
    char label[16];
    std::snprintf(label, sizeof label, "g%d", int(f));
    std::printf(" %7s", label);
  }
  std::printf(" %8s %7s %6s\n", "alias", "delay", "spare");

  for (const Route& r : routes) {
    const size_t seconds2 = size_t(2 * r.inputRate);
    const size_t skip = size_t(0.25 * r.outputRate);  // past the filter's start

    const Run tone = convert(r, sine(1000, r.inputRate, 0.5, seconds2));
    const auto [amplitude, residual] = fitSine(tone.out, skip, 1000, r.outputRate);
    uint32_t spare = tone.spare;
    std::printf("%-27s %8.1f", r.name, dB(residual / (amplitude / std::numbers::sqrt2)));

    for (double f : gainFrequencies) {
      if (f >= std::min(r.inputRate, r.outputRate) / 2) {
        std::printf(" %7s", "-");
        continue;
      }
      const Run run = convert(r, sine(f, r.inputRate, 0.5, seconds2));
      spare = std::min(spare, run.spare);
      std::printf(" %7.2f", dB(fitSine(run.out, skip, f, r.outputRate).first / 0.5));
    }

    // Tones between the output's Nyquist and the input's, which would fold back into the band.
    double worstAlias = -1;
    for (double f = r.outputRate / 2 + 500; f < r.inputRate / 2 - 500; f += 1500) {
      const Run run = convert(r, sine(f, r.inputRate, 0.89, seconds2));
      spare = std::min(spare, run.spare);
      worstAlias = std::max(worstAlias, rms(run.out, skip) / (0.89 / std::numbers::sqrt2));
    }
    if (worstAlias < 0) std::printf(" %8s", "-");
    else if (worstAlias == 0) std::printf(" %8s", "all 0");  // below half an LSB everywhere
    else std::printf(" %8.1f", dB(worstAlias));

    // A click at 0.5 s of silence: where does its peak come out?
    std::vector<double> click(seconds2, 0.0);
    const size_t at = size_t(0.5 * r.inputRate);
    click[at] = 0.9;
    const Run clicked = convert(r, click);
    const auto peak = std::max_element(clicked.out.begin(), clicked.out.end(),
                                       [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    const double expected = double(at) * r.outputRate / r.inputRate;
    std::printf(" %7.1f %6u\n", double(peak - clicked.out.begin()) - expected, std::min(spare, clicked.spare));
  }
  return 0;
}
