// The estimators the audio tests rely on, on synthetic signals whose answers are known.
#include "support/signal_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// The amplitude comes from the level as 32767 x 10^(dB/20), so -12 gives about 8231. Levels above
// 0 would not fit int16_t. The phase of 0.3 radians keeps the first sample off zero.
std::vector<int16_t> sine(double frequency, double rate, double peakDbfs, size_t count, double phase = 0.3) {
  std::vector<int16_t> out(count);
  const double amplitude = 32767.0 * std::pow(10.0, peakDbfs / 20);
  for (size_t n = 0; n < count; ++n) {
    out[n] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * double(n) / rate + phase)));
  }
  return out;
}

TEST(SignalAnalysis, FrequencyAndLevelOfKnownSines) {
  struct Case {
    double frequency, rate, peakDbfs;
    size_t count;
  };
  const Case cases[] = {
      {1000, 16000, -12, 16000},
      {440, 48000, -6, 48000},
      {1088.4353741, 16000, -20, 24000},  // not on a bin
      {7000, 16000, -1, 8000},
  };
  for (const Case& c : cases) {
    const auto s = sine(c.frequency, c.rate, c.peakDbfs, c.count);
    EXPECT_NEAR(dominantFrequency(s, c.rate), c.frequency, 0.01) << c.frequency;
    // A sine's RMS lies about 3.01 dB below its peak, and sinePeakDbfs has to make up for that.
    EXPECT_NEAR(sinePeakDbfs(rmsDbfs(s)), c.peakDbfs, 0.01) << c.frequency;
    EXPECT_TRUE(checkPhaseContinuity(s, c.rate).continuous) << c.frequency;
  }
  // Silence must give minus infinity; a NaN would compare unequal and fail.
  EXPECT_EQ(rmsDbfs(std::vector<int16_t>(100, 0)), -INFINITY);
}

TEST(SignalAnalysis, PhaseContinuityFindsGapsRepeatsAndHoles) {
  const double rate = 16000;
  const auto clean = sine(1000, rate, -12, 32000);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
  };
  auto gap = clean;
  // At 16 samples a turn, one lost sample is a phase jump of 22.5 degrees.
  gap.erase(gap.begin() + 12345, gap.begin() + 12346);  // one sample lost
  auto repeat = clean;
  // The inserted range comes from clean, since insert may not take iterators into the vector it
  // changes.
  repeat.insert(repeat.begin() + 20000, clean.begin() + 19990, clean.begin() + 19993);  // three repeated
  auto hole = clean;
  // The sine goes on in its old phase after the hole, so only the hole itself can give it away.
  std::fill(hole.begin() + 8000, hole.begin() + 8040, 0);  // 2.5 ms of silence
  const Case cases[] = {{"gap", gap}, {"repeat", repeat}, {"hole", hole}};
  for (const Case& c : cases) {
    const PhaseContinuity check = checkPhaseContinuity(c.samples, rate);
    EXPECT_FALSE(check.continuous) << c.name;
  }
  const PhaseContinuity gapCheck = checkPhaseContinuity(gap, rate);
  EXPECT_NEAR(double(gapCheck.worstBlockStart), 12345.0, 400.0);
}

TEST(SignalAnalysis, SamplesAreLittleEndian) {
  // Seven bytes make three samples; the odd last byte is dropped. 0x00 0x80 reads as 0x8000, which
  // is -32768.
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0xFF, 0xFF, 0x00, 0x80, 0x7F};
  EXPECT_EQ(samplesFromBytes(bytes), (std::vector<int16_t>{0x0201, -1, -32768}));
}

}  // namespace
