// Estimates over signed 16-bit mono audio, for tests that check what comes out of the tool:
// the dominant frequency, the RMS level, a sine fitted to a stretch, and whether a sine runs
// on without a gap or a repeat.
//
//   std::vector<int16_t> s = samplesFromBytes(child.stdoutBytes());
//   auto part = std::span(s).subspan(1600);                 // skip the converter's start
//   EXPECT_NEAR(dominantFrequency(part, 16000), 1000, 0.5);
//   EXPECT_NEAR(rmsDbfs(part), -12 - 3.01, 0.2);            // a sine of peak -12 dBFS
//   EXPECT_TRUE(checkPhaseContinuity(part, 16000).continuous);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Little-endian byte pairs to samples; an odd last byte is ignored.
std::vector<int16_t> samplesFromBytes(const std::vector<uint8_t>& bytes);

// The frequency in Hz of the strongest spectral peak (the DC term excluded), refined between
// bins to well under a tenth of a hertz for a clean sine of a second or more. 0 for fewer
// than 16 samples.
double dominantFrequency(std::span<const int16_t> samples, double sampleRate);

// RMS level relative to 32768, in dB: a full-scale square wave is 0 dBFS and a sine of peak
// amplitude p (as a fraction of full scale) is 20*log10(p) - 3.01 dBFS. -infinity for
// silence or no samples.
double rmsDbfs(std::span<const int16_t> samples);

// The peak level of a sine of that RMS level: rmsDbfs + 3.01.
double sinePeakDbfs(double rmsDbfsLevel);

// A sine fitted by least squares at a given frequency:
//   x[n] ~ offset + amplitude * cos(2 pi frequency n / rate + phase).
struct SineFit {
  double frequency = 0;  // Hz, as given
  double amplitude = 0;  // in sample units (32768 is full scale)
  double phase = 0;      // radians at n = 0
  double offset = 0;
  double residualRms = 0;  // RMS of what the fit leaves, in sample units
};
SineFit fitSine(std::span<const int16_t> samples, double sampleRate, double frequency);

// Whether the stretch is one sine running on: it is cut into blocks of about ten periods, a
// phase is fitted to each block against the absolute sample index, and the phases must lie on
// one straight line (a small frequency error tilts the line; a gap or a repeat of samples
// moves every later phase by 2 pi f d / rate, and a hole of silence or a burst of noise shows
// as a block whose fit leaves a large residual).
struct PhaseContinuity {
  bool continuous = false;
  double frequency = 0;           // the dominant frequency the check used
  double worstPhaseError = 0;     // radians off the line, largest over the blocks
  double worstResidual = 0;       // largest block residual RMS / fitted amplitude
  size_t worstBlockStart = 0;     // sample index of the block with the largest phase error
  size_t blocks = 0;
};
// maxPhaseError in radians, maxResidual as a fraction of the amplitude.
PhaseContinuity checkPhaseContinuity(std::span<const int16_t> samples, double sampleRate,
                                     double maxPhaseError = 0.05, double maxResidual = 0.05);
