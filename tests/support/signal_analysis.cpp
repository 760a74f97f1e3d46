/*
 * Measures sine tones in 16-bit samples: their frequency, their level, and whether their phase
 * runs on without a break. Frequency comes from a windowed FFT refined by a direct search on the
 * spectrum, while phase and amplitude come from a least-squares fit at a known frequency. The two
 * continuity measures fit block after block and refer each phase to sample 0, so an unbroken tone
 * gives nearly constant phases and a lost or repeated sample shows as a jump. The functions share
 * no state.
 */
#include "support/signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Without removing the mean, a constant offset would leak into the lowest bins and could pass for
// the peak. Needs at least two samples, as it divides by the size and by n - 1; the callers turn
// shorter input away.
std::vector<double> hannWindowedWithoutMean(std::span<const int16_t> samples) {
  double mean = 0;
  for (int16_t s : samples) mean += s;
  mean /= double(samples.size());
  std::vector<double> out(samples.size());
  const double n = double(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    double w = 0.5 - 0.5 * std::cos(kTwoPi * double(i) / (n - 1));
    out[i] = (samples[i] - mean) * w;
  }
  return out;
}

// In-place iterative radix-2 FFT; data.size() is a power of two.
void fft(std::vector<std::complex<double>>& data) {
  // Puts the input in bit-reversed order: j is i with its bits mirrored, so for n = 8 index 1
  // swaps with 4 and 3 with 6. The i < j test swaps each pair once; without it a second swap would
  // undo the first.
  const size_t n = data.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 points into one of len points, until one
  // covers all the data.
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -kTwoPi / double(len));
    for (size_t start = 0; start < n; start += len) {
      std::complex<double> w = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        std::complex<double> a = data[start + k];
        std::complex<double> b = data[start + k + len / 2] * w;
        data[start + k] = a + b;
        data[start + k + len / 2] = a - b;
        w *= step;
      }
    }
  }
}

// |DTFT| of x at the normalised angular frequency omega (radians per sample).
double magnitudeAt(const std::vector<double>& x, double omega) {
  // Rotating phasor, renormalised now and then so rounding does not build up.
  std::complex<double> sum = 0;
  const std::complex<double> step = std::polar(1.0, -omega);
  std::complex<double> w = 1.0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * w;
    w *= step;
    // The exact value for the next index, i + 1, replaces the product built up so far.
    if ((i & 1023) == 1023) w = std::polar(1.0, -omega * double(i + 1));
  }
  return std::abs(sum);
}

}  // namespace

std::vector<int16_t> samplesFromBytes(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1. An odd last byte
    // was already dropped by the halved size.
    out[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
  }
  return out;
}

double dominantFrequency(std::span<const int16_t> samples, double sampleRate) {
  if (samples.size() < 16) return 0;
  const std::vector<double> x = hannWindowedWithoutMean(samples);
  // Pads with zeros to the next power of two, as fft() requires: 1000 samples become 1024.
  size_t size = 1;
  while (size < x.size()) size <<= 1;
  std::vector<std::complex<double>> spectrum(size);
  std::copy(x.begin(), x.end(), spectrum.begin());
  fft(spectrum);

  size_t peak = 1;
  for (size_t k = 2; k < size / 2; ++k) {
    if (std::norm(spectrum[k]) > std::norm(spectrum[peak])) peak = k;
  }
  // The main lobe of the window spans more than one bin on each side of the peak, so the
  // magnitude is unimodal there: a golden-section search finds the true maximum.
  const double bin = kTwoPi / double(size);
  // The true peak lies within a bin of the strongest one, and the bounds keep the search between 0
  // and half the sample rate.
  double lo = std::max(0.0, (double(peak) - 1) * bin);
  double hi = std::min(std::numbers::pi, (double(peak) + 1) * bin);
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  double a = hi - ratio * (hi - lo), b = lo + ratio * (hi - lo);
  double fa = magnitudeAt(x, a), fb = magnitudeAt(x, b);
  // Each round keeps 0.618 of the interval and reuses one of the two magnitudes, so it costs a
  // single new magnitudeAt(). Sixty rounds shrink the interval by a factor of about 3e-13.
  for (int i = 0; i < 60 && hi - lo > 1e-12; ++i) {
    if (fa < fb) {
      lo = a;
      a = b;
      fa = fb;
      b = lo + ratio * (hi - lo);
      fb = magnitudeAt(x, b);
    } else {
      hi = b;
      b = a;
      fb = fa;
      a = hi - ratio * (hi - lo);
      fa = magnitudeAt(x, a);
    }
  }
  return (lo + hi) / 2 * sampleRate / kTwoPi;
}

double rmsDbfs(std::span<const int16_t> samples) {
  if (samples.empty()) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * double(s);
  const double rms = std::sqrt(sum / double(samples.size()));
  if (rms == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(rms / 32768.0);
}

// A sine's peak is the square root of 2 times its RMS, so this adds 3.01 dB: -9.03 dBFS RMS is a
// peak of -6.02. It holds for pure sines only.
double sinePeakDbfs(double rmsDbfsLevel) { return rmsDbfsLevel + 10 * std::log10(2.0); }

// Solves for offset, amplitude and phase with the frequency held fixed, so a wrong frequency shows
// up as residual. The phase is that of a cosine at the first sample of the span, not of the whole
// recording.
SineFit fitSine(std::span<const int16_t> samples, double sampleRate, double frequency) {
  SineFit fit;
  fit.frequency = frequency;
  if (samples.empty()) return fit;
  // Normal equations of x ~ c + a cos(wn) + b sin(wn).
  const double omega = kTwoPi * frequency / sampleRate;
  double m[3][3] = {}, v[3] = {};
  for (size_t n = 0; n < samples.size(); ++n) {
    const double basis[3] = {1.0, std::cos(omega * double(n)), std::sin(omega * double(n))};
    for (int i = 0; i < 3; ++i) {
      v[i] += basis[i] * samples[n];
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination with partial pivoting on the 3x3 system.
  int order[3] = {0, 1, 2};
  for (int col = 0; col < 3; ++col) {
    int best = col;
    // Rows are swapped through order[] only; m and v stay in place, so every access to a row must
    // go through order[].
    for (int r = col + 1; r < 3; ++r) {
      if (std::abs(m[order[r]][col]) > std::abs(m[order[best]][col])) best = r;
    }
    std::swap(order[col], order[best]);
    const double pivot = m[order[col]][col];
    // The equations have no single solution, as at frequency 0, where the sine column is all
    // zeros. The fit then keeps its default values.
    if (pivot == 0) return fit;
    for (int r = col + 1; r < 3; ++r) {
      const double f = m[order[r]][col] / pivot;
      for (int c = col; c < 3; ++c) m[order[r]][c] -= f * m[order[col]][c];
      v[order[r]] -= f * v[order[col]];
    }
  }
  double coef[3];
  for (int col = 2; col >= 0; --col) {
    double s = v[order[col]];
    for (int c = col + 1; c < 3; ++c) s -= m[order[col]][c] * coef[c];
    coef[col] = s / m[order[col]][col];
  }
  fit.offset = coef[0];
  fit.amplitude = std::hypot(coef[1], coef[2]);
  // a cos(wn) + b sin(wn) equals A cos(wn + phase) with a = A cos(phase) and b = -A sin(phase),
  // hence the minus sign. A pure sine (a = 0, b = 1) has phase -pi/2.
  fit.phase = std::atan2(-coef[2], coef[1]);
  double sum = 0;
  for (size_t n = 0; n < samples.size(); ++n) {
    const double model = coef[0] + coef[1] * std::cos(omega * double(n)) + coef[2] * std::sin(omega * double(n));
    const double e = samples[n] - model;
    sum += e * e;
  }
  fit.residualRms = std::sqrt(sum / double(samples.size()));
  return fit;
}

// Finds the tone's frequency itself, then asks whether a single sine explains the whole recording:
// block phases must lie on a straight line and each block must fit closely.
PhaseContinuity checkPhaseContinuity(std::span<const int16_t> samples, double sampleRate, double maxPhaseError,
                                     double maxResidual) {
  PhaseContinuity result;
  result.frequency = dominantFrequency(samples, sampleRate);
  if (result.frequency <= 0) return result;
  // About ten periods: 440 Hz at 48000 Hz gives 1091 samples. A tail shorter than a block is not
  // examined.
  const size_t block = std::max<size_t>(16, size_t(std::lround(10 * sampleRate / result.frequency)));
  const double omega = kTwoPi * result.frequency / sampleRate;

  // Phase of each block against the absolute index: fit the block, then move its phase from
  // the block's first sample back to sample 0.
  std::vector<double> centres, phases;
  for (size_t start = 0; start + block <= samples.size(); start += block) {
    const SineFit fit = fitSine(samples.subspan(start, block), sampleRate, result.frequency);
    const double residual = fit.amplitude > 0 ? fit.residualRms / fit.amplitude : std::numeric_limits<double>::infinity();
    result.worstResidual = std::max(result.worstResidual, residual);
    double phase = std::remainder(fit.phase - omega * double(start), kTwoPi);
    if (!phases.empty()) {
      // Takes the shortest way round from the last phase: after 3.10, a phase of -3.10 becomes
      // 3.18, not a false jump of 6.2 rad.
      phase = phases.back() + std::remainder(phase - phases.back(), kTwoPi);  // unwrap
    }
    centres.push_back(double(start) + double(block) / 2);
    phases.push_back(phase);
  }
  result.blocks = phases.size();
  // A line through fewer than two points says nothing, so no verdict is computed.
  if (phases.size() < 2) return result;

  // Least-squares line through the phases.
  const double k = double(phases.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    sx += centres[i];
    sy += phases[i];
    sxx += centres[i] * centres[i];
    sxy += centres[i] * phases[i];
  }
  // A small error in the estimated frequency makes the phase drift evenly. The slope absorbs that
  // drift, leaving only real departures as error.
  const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / k;
  for (size_t i = 0; i < phases.size(); ++i) {
    const double error = std::abs(phases[i] - (intercept + slope * centres[i]));
    if (error > result.worstPhaseError) {
      result.worstPhaseError = error;
      result.worstBlockStart = size_t(centres[i] - double(block) / 2);
    }
  }
  result.continuous = result.worstPhaseError <= maxPhaseError && result.worstResidual <= maxResidual;
  return result;
}

// Measures the level at one frequency, so noise and tones well away from it count for little,
// unlike in rmsDbfs().
double toneLevelDbfs(std::span<const int16_t> samples, double sampleRate, double frequency) {
  if (samples.size() < 2) return -std::numeric_limits<double>::infinity();
  const std::vector<double> x = hannWindowedWithoutMean(samples);
  double windowSum = 0;
  const double n = double(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) windowSum += 0.5 - 0.5 * std::cos(kTwoPi * double(i) / (n - 1));
  // A sine of amplitude a gives |X| = a * windowSum / 2 at its frequency.
  const double amplitude = 2 * magnitudeAt(x, kTwoPi * frequency / sampleRate) / windowSum;
  if (amplitude == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(amplitude / 32768.0);
}

// Unlike checkPhaseContinuity(), this takes the frequency as given and compares each block with
// the one before, so a break is placed at its block instead of tilting a line through them all.
ToneTrack trackTone(std::span<const int16_t> samples, double sampleRate, double frequency, size_t block) {
  ToneTrack track;
  if (block == 0) return track;
  const double omega = kTwoPi * frequency / sampleRate;
  std::vector<double> steps;
  std::vector<size_t> starts;
  double previous = 0;
  for (size_t start = 0; start + block <= samples.size(); start += block) {
    const SineFit fit = fitSine(samples.subspan(start, block), sampleRate, frequency);
    const double level = fit.amplitude > 0 ? 20 * std::log10(fit.amplitude / 32768.0)
                                            : -std::numeric_limits<double>::infinity();
    const double phase = std::remainder(fit.phase - omega * double(start), kTwoPi);
    // The first block sets both extremes, whatever values they start with.
    if (track.blocks == 0 || level < track.lowestDbfs) {
      track.lowestDbfs = level;
      track.lowestAt = start;
    }
    if (track.blocks == 0 || level > track.highestDbfs) track.highestDbfs = level;
    track.levels.push_back(level);
    if (track.blocks > 0) {
      steps.push_back(std::remainder(phase - previous, kTwoPi));
      starts.push_back(start);
    }
    previous = phase;
    ++track.blocks;
  }
  // Kept as long as levels, with entry 0 left at 0, so callers can index both by block.
  track.steps.assign(track.blocks, 0.0);
  if (steps.empty()) return track;
  // A tone slightly off the nominal frequency steps by the same amount at every block: 0.01 Hz
  // over 50 ms is 0.003 rad. Subtracting the median step removes this, and a few breaks do not
  // shift the median.
  std::vector<double> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 2), sorted.end());
  const double usual = sorted[sorted.size() / 2];
  for (size_t i = 0; i < steps.size(); ++i) {
    const double step = std::abs(std::remainder(steps[i] - usual, kTwoPi));
    // steps[i] lies between blocks i and i + 1 and is booked to the later one, whose first sample
    // is starts[i].
    track.steps[i + 1] = step;
    if (step > track.largestPhaseStep) {
      track.largestPhaseStep = step;
      track.largestStepAt = starts[i];
    }
  }
  return track;
}
