// Estimates over signed 16-bit mono audio, for tests that check what comes out of the tool:
// the dominant frequency, the RMS level, a sine fitted to a stretch, and whether a sine runs
// on without a gap or a repeat.
//
//   std::vector<int16_t> s = samplesFromBytes(child.stdoutBytes());
//   auto part = std::span(s).subspan(1600);                 // skip the converter's start
//   EXPECT_NEAR(dominantFrequency(part, 16000), 1000, 0.5);
//   EXPECT_NEAR(rmsDbfs(part), -12 - 3.01, 0.2);            // a sine of peak -12 dBFS
//   EXPECT_TRUE(checkPhaseContinuity(part, 16000).continuous);
//   EXPECT_LT(toneLevelDbfs(part, 16000, 440), -66);       // a tone left out of the mix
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

// The peak level in dBFS of the sine at `frequency` in the stretch (20*log10(p) for a sine of
// peak p as a fraction of full scale), from a Hann-windowed transform at that frequency alone:
// a tone more than a few bins away (a bin is rate / size) leaks nothing measurable into it, so
// one tone can be measured among others, and one that is absent reads as the noise floor,
// far below -100. -infinity for silence or no samples.
double toneLevelDbfs(std::span<const int16_t> samples, double sampleRate, double frequency);

// A tone followed block after block: in each block a sine is fitted at `frequency`, and its
// level and its phase against the absolute sample index are compared with the neighbours'.
// A block that holds whole periods of another tone is fitted as if that tone were not there,
// so one tone can be followed while others come and go (at 16000 Hz, blocks of 800 samples
// hold whole periods of 440, 700, 1000 and 3000 Hz). A gap or a repeat of d samples shows as
// a phase step of 2 pi frequency d / rate; a hole of silence as a lower level.
struct ToneTrack {
  size_t blocks = 0;
  // The largest change of phase from one block to the next, less the usual change (a tone a
  // little off the frequency turns by the same small amount every block), in radians.
  double largestPhaseStep = 0;
  size_t largestStepAt = 0;  // sample index of the block after it
  // The lowest and highest block levels, as the sine's peak in dBFS.
  double lowestDbfs = 0;
  double highestDbfs = 0;
  size_t lowestAt = 0;  // sample index of the quietest block
  // Block by block: the level (dBFS peak), and the phase step into the block (less the usual
  // one; 0 for the first block).
  std::vector<double> levels;
  std::vector<double> steps;
};
ToneTrack trackTone(std::span<const int16_t> samples, double sampleRate, double frequency, size_t block);
