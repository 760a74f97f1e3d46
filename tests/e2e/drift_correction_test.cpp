// Frames that really arrive at half the rate every stated rate claims: the tool measures it,
// writes one "rate-corrected" line after two three-second windows, and from then on the sine
// on standard output has its true frequency.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "support/signal_analysis.h"
#include "support/sim_run.h"

namespace {

// Tap and aggregate device both say 48000; cycles of 480 frames really come 50 times a second.
constexpr const char* kHalfRateScenario = R"({
  "tapFormat": {"mSampleRate": 48000},
  "aggregate": {"nominalSampleRate": 48000},
  "io": {"framesPerCycle": 480, "cycleRate": 24000,
         "signal": {"kind": "sine", "frequency": 1000, "level": -6}}
})";

TEST(DriftCorrectionEndToEnd, HalfRateInputIsCorrectedAfterTwoWindows) {
  SimRun run(kHalfRateScenario);
  ChildProcess& child = run.child();
  ASSERT_TRUE(run.waitUntilArmed()) << child.stderrText();
  const auto corrected = child.waitForLine(lineHasEvent("rate-corrected"));
  ASSERT_TRUE(corrected) << child.stderrText();
  // Four more seconds of audio at the corrected rate, then stop.
  ASSERT_TRUE(child.waitForStdoutBytes(child.stdoutSize() + 4 * 16000 * 2));
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.waitExit(), ExitResult::exited(0));

  const std::vector<std::string> lines = child.lines();
  ASSERT_EQ(lines.size(), 3u) << child.stderrText();  // ready, rate-corrected, stopped
  EXPECT_EQ(lines[1], *corrected);
  EXPECT_EQ(eventNumber(*corrected, "from"), 48000);
  EXPECT_EQ(eventNumber(*corrected, "to"), 24000);
  const double measured = eventNumber(*corrected, "measured").value_or(0);
  EXPECT_NEAR(measured, 24000, 24000 * 0.03);
  EXPECT_EQ(measured, std::round(measured));

  // Before the correction each real second gives 8000 samples of a sine played twice too fast;
  // after it, 16000 samples of the true sine. Find the switch in blocks of 1600 samples.
  const std::vector<int16_t> samples = samplesFromBytes(child.stdoutBytes());
  const std::span<const int16_t> all(samples);
  constexpr size_t kBlock = 1600;
  size_t switchAt = 0;
  for (size_t start = 4000; start + kBlock <= samples.size(); start += kBlock) {
    if (dominantFrequency(all.subspan(start, kBlock), 16000) < 1500) {
      switchAt = start;
      break;
    }
  }
  ASSERT_GT(switchAt, 0u);
  const double secondsBeforeSwitch = double(switchAt) / 8000;
  EXPECT_GE(secondsBeforeSwitch, 6.3);
  EXPECT_LE(secondsBeforeSwitch, 10.5);

  const auto before = all.subspan(4000, switchAt - kBlock - 4000);
  EXPECT_NEAR(dominantFrequency(before, 16000), 2000, 0.5);
  const auto after = all.subspan(samples.size() - 2 * 16000);
  EXPECT_NEAR(dominantFrequency(after, 16000), 1000, 0.05);
  EXPECT_NEAR(sinePeakDbfs(rmsDbfs(after)), -6, 0.1);
  EXPECT_TRUE(checkPhaseContinuity(after, 16000).continuous);
}

}  // namespace
