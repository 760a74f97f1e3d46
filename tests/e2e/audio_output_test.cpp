// The audio on standard output: whole 16-bit samples at the chosen rate, the simulated sine's
// frequency and level, no gap or repeat, and as many samples as time has passed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "support/signal_analysis.h"
#include "support/sim_run.h"

namespace {

struct AudioCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> arguments;
  double outputRate;
  double frequency;
  double peakDbfs;
};
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

const AudioCase kCases[] = {
    {"DefaultSine", "", {}, 16000, 1000, -6},
    {"Float44100To48000",
     R"({"tapFormat":{"mSampleRate":44100},"aggregate":{"nominalSampleRate":44100},
         "io":{"framesPerCycle":512,"cycleRate":44100,"signal":{"kind":"sine","frequency":440,"level":-12}}})",
     {"--sample-rate", "48000"}, 48000, 440, -12},
    {"StereoInt16To22050BehindASubDeviceBuffer",
     R"({"tapFormat":{"mSampleRate":48000,"mFormatFlags":12,"mBytesPerPacket":4,"mBytesPerFrame":4,
                      "mChannelsPerFrame":2,"mBitsPerChannel":16},
         "aggregate":{"inputBuffers":2},
         "io":{"leadingBuffers":1,"signal":{"kind":"sine","frequency":3000,"level":-3}}})",
     {"--sample-rate", "22050"}, 22050, 3000, -3},
};

class AudioOutputEndToEnd : public testing::TestWithParam<AudioCase> {};

TEST_P(AudioOutputEndToEnd, SineAtTheOutputRate) {
  using Clock = std::chrono::steady_clock;
  const AudioCase& c = GetParam();
  SimRun run(c.scenario, c.arguments);
  ASSERT_TRUE(run.waitUntilArmed()) << run.child().stderrText();
  ChildProcess& child = run.child();

  // The sample count follows time: compare two readings two seconds of audio apart.
  const size_t bytesPerSecond = size_t(c.outputRate) * 2;
  ASSERT_TRUE(child.waitForStdoutBytes(bytesPerSecond / 2));
  const size_t firstBytes = child.stdoutSize();
  const auto firstTime = Clock::now();
  ASSERT_TRUE(child.waitForStdoutBytes(firstBytes + 2 * bytesPerSecond));
  const size_t secondBytes = child.stdoutSize();
  const double seconds = std::chrono::duration<double>(Clock::now() - firstTime).count();
  const double samplesPerSecond = double(secondBytes - firstBytes) / 2 / seconds;
  // Generous: the check is that output keeps pace with time, not how evenly the machine runs.
  EXPECT_GT(samplesPerSecond, c.outputRate * 0.7);
  EXPECT_LT(samplesPerSecond, c.outputRate * 1.3);

  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.waitExit(), ExitResult::exited(0));
  const std::vector<uint8_t> bytes = child.stdoutBytes();
  EXPECT_EQ(bytes.size() % 2, 0u);

  // Skip the converter's first quarter second; look at two seconds.
  const std::vector<int16_t> samples = samplesFromBytes(bytes);
  const size_t skip = size_t(c.outputRate / 4);
  ASSERT_GE(samples.size(), skip + size_t(2 * c.outputRate));
  const auto part = std::span<const int16_t>(samples).subspan(skip, size_t(2 * c.outputRate));
  EXPECT_NEAR(dominantFrequency(part, c.outputRate), c.frequency, 0.05);
  EXPECT_NEAR(sinePeakDbfs(rmsDbfs(part)), c.peakDbfs, 0.1);
  const PhaseContinuity continuity = checkPhaseContinuity(part, c.outputRate);
  EXPECT_TRUE(continuity.continuous) << "phase error " << continuity.worstPhaseError << " near sample "
                                     << continuity.worstBlockStart << ", residual " << continuity.worstResidual;
}

INSTANTIATE_TEST_SUITE_P(Table, AudioOutputEndToEnd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

}  // namespace
