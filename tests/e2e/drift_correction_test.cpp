// Frames that really arrive at another rate than every stated rate claims: the tool measures
// it, writes one "rate-corrected" line after two three-second windows, and from then on the sine
// on standard output has its true frequency. The samples written before at the wrong ratio are
// made good at once (silence for what was missing, samples dropped for what was too much), so
// that the count keeps following the time since "ready".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "support/signal_analysis.h"
#include "support/sim_run.h"

namespace {

struct DriftCase {
  const char* name;
  double stated;  // what the tap, the aggregate device and the output device say
  double truth;   // the frames per second that really come
};

// 24000 against 48000: half the stated rate. 44100 against 32000: more than 12 % off, so it is
// corrected (44100 against 48000 is only 8 % off and is left alone by design).
const DriftCase kDriftCases[] = {{"HalfRate", 48000, 24000}, {"FastInput", 32000, 44100}};

class DriftCorrectionEndToEnd : public testing::TestWithParam<DriftCase> {};

std::string scenarioFor(const DriftCase& c) {
  const std::string stated = std::to_string(int(c.stated));
  return R"({"outputDevice": {"nominalSampleRate": )" + stated + R"(}, "tapFormat": {"mSampleRate": )" + stated +
         R"(}, "aggregate": {"nominalSampleRate": )" + stated + R"(}, "io": {"framesPerCycle": 480, "cycleRate": )" +
         std::to_string(int(c.truth)) + R"(, "signal": {"kind": "sine", "frequency": 1000, "level": -6}}})";
}

TEST_P(DriftCorrectionEndToEnd, CorrectedAfterTwoWindows) {
  const DriftCase& c = GetParam();
  SimRun run(scenarioFor(c));
  ChildProcess& child = run.child();
  ASSERT_TRUE(run.waitUntilArmed()) << child.stderrText();
  const auto readySeen = std::chrono::steady_clock::now();
  const auto corrected = child.waitForLine(lineHasEvent("rate-corrected"));
  ASSERT_TRUE(corrected) << child.stderrText();
  // Seven more seconds of output, then stop: at least three of them audio at the corrected
  // rate, whatever the correction added as silence or dropped.
  ASSERT_TRUE(child.waitForStdoutBytes(child.stdoutSize() + 7 * 16000 * 2));
  const auto stopAsked = std::chrono::steady_clock::now();
  child.sendSignal(SIGTERM);
  ASSERT_EQ(child.waitExit(), ExitResult::exited(0));
  const auto exited = std::chrono::steady_clock::now();

  const std::vector<std::string> lines = child.lines();
  ASSERT_EQ(lines.size(), 3u) << child.stderrText();  // ready, rate-corrected, stopped
  EXPECT_EQ(lines[1], *corrected);
  EXPECT_EQ(eventNumber(*corrected, "from"), c.stated);
  EXPECT_EQ(eventNumber(*corrected, "to"), c.truth);
  const double measured = eventNumber(*corrected, "measured").value_or(0);
  EXPECT_NEAR(measured, c.truth, c.truth * 0.03);
  EXPECT_EQ(measured, std::round(measured));

  // Before the correction each real second gives 16000 x truth / stated samples of a sine
  // played at stated / truth of its speed; after it, 16000 samples of the true sine. Find where
  // the wrong sine ends, in blocks of 1600 samples.
  const double wrongFrequency = 1000 * c.stated / c.truth;
  const double samplesPerSecondBefore = 16000 * c.truth / c.stated;
  const std::vector<int16_t> samples = samplesFromBytes(child.stdoutBytes());
  const std::span<const int16_t> all(samples);
  constexpr size_t kBlock = 1600;
  size_t switchAt = 0;
  for (size_t start = 4000; start + kBlock <= samples.size(); start += kBlock) {
    if (std::abs(dominantFrequency(all.subspan(start, kBlock), 16000) - wrongFrequency) >
        std::abs(wrongFrequency - 1000) / 2) {
      switchAt = start;
      break;
    }
  }
  ASSERT_GT(switchAt, 0u);
  const double secondsBeforeSwitch = double(switchAt) / samplesPerSecondBefore;
  EXPECT_GE(secondsBeforeSwitch, 6.3);
  EXPECT_LE(secondsBeforeSwitch, 10.5);

  // The count follows the time since "ready" to the end, the correction included: what "ready"
  // to its line and the signal to the exit take is all the slack there is.
  const double seconds = double(samples.size()) / 16000;
  EXPECT_GE(seconds, std::chrono::duration<double>(stopAsked - readySeen).count() - 0.1);
  EXPECT_LE(seconds, std::chrono::duration<double>(exited - readySeen).count() + 0.1);

  const auto before = all.subspan(4000, switchAt - kBlock - 4000);
  EXPECT_NEAR(dominantFrequency(before, 16000), wrongFrequency, 0.5);
  // The last 2 s before the end, less the silence the ending may add for the last moments.
  const auto after = all.subspan(samples.size() - 2 * 16000 - 1600, 2 * 16000);
  EXPECT_NEAR(dominantFrequency(after, 16000), 1000, 0.05);
  EXPECT_NEAR(sinePeakDbfs(rmsDbfs(after)), -6, 0.1);
  EXPECT_TRUE(checkPhaseContinuity(after, 16000).continuous);
}

INSTANTIATE_TEST_SUITE_P(Table, DriftCorrectionEndToEnd, testing::ValuesIn(kDriftCases),
                         [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace
