// The "ready" line for each way the input rate is chosen: --assume-rate, else the aggregate
// device's nominal rate, else the tap format's own rate.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

// Runs the simulated tool with the scenario and arguments of a table row, waits for the line that
// shows it is armed, and compares that line, once parsed, with the object the ready() helper
// builds. The whole object is compared, so a missing or extra key fails just as a wrong value
// does. Number kinds get checks of their own, because the comparison does not see them. SIGTERM
// then ends the run, and the line seen earlier must be the first one written.
struct ReadyCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> arguments;
  nlohmann::json ready;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadyCase.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

// Rows that set no "uid" in their scenario rely on the default device name.
nlohmann::json ready(double input, double tap, int64_t channels, int64_t buffers, double output,
                     const std::string& device = "SimSpeakers") {
  return {{"event", "ready"},          {"inputSampleRate", input},   {"tapSampleRate", tap},
          {"inputChannels", channels}, {"aggregateInputBuffers", buffers}, {"outputSampleRate", output},
          {"outputDevice", device}};
}

// The rates differ where the choice matters, so the result shows its source: with tap 32000,
// aggregate 48000 and --assume-rate 44100 the input rate must be 44100, while "44100Hz" is not a
// number as a whole and leaves the aggregate's 48000. The two "who?" failures must not stop the
// run: they cost a fallback to the tap rate or a buffer count of 0.
const ReadyCase kCases[] = {
    {"AggregateRateOverTapRate",
     R"({"tapFormat":{"mSampleRate":44100},"aggregate":{"nominalSampleRate":48000},"io":{"cycleRate":48000}})",
     {}, ready(48000, 44100, 1, 1, 16000)},
    {"AggregateRateZeroKeepsTheTapRate",
     R"({"tapFormat":{"mSampleRate":44100},"aggregate":{"nominalSampleRate":0},"io":{"cycleRate":44100}})",
     {}, ready(44100, 44100, 1, 1, 16000)},
    {"AggregateRateUnreadableKeepsTheTapRate",
     R"({"tapFormat":{"mSampleRate":44100},"fail":{"readNominalRate":"who?"},"io":{"cycleRate":44100}})",
     {}, ready(44100, 44100, 1, 1, 16000)},
    {"AssumeRateWins",
     R"({"tapFormat":{"mSampleRate":32000},"aggregate":{"nominalSampleRate":48000}})",
     {"--assume-rate", "44100"}, ready(44100, 32000, 1, 1, 16000)},
    {"AssumeRateNotANumberChangesNothing",
     R"({"tapFormat":{"mSampleRate":44100},"aggregate":{"nominalSampleRate":48000}})",
     {"--assume-rate", "44100Hz"}, ready(48000, 44100, 1, 1, 16000)},
    {"AssumeRateWithoutValueChangesNothing",
     R"({"tapFormat":{"mSampleRate":44100},"aggregate":{"nominalSampleRate":48000}})",
     {"--sample-rate", "24000", "--assume-rate"}, ready(48000, 44100, 1, 1, 24000)},
    {"StereoTapTwoInputBuffersOtherDevice",
     R"({"outputDevice":{"uid":"Desk Speakers"},
         "tapFormat":{"mSampleRate":48000,"mFormatFlags":12,"mBytesPerPacket":4,"mBytesPerFrame":4,
                      "mChannelsPerFrame":2,"mBitsPerChannel":16},
         "aggregate":{"inputBuffers":2},"io":{"leadingBuffers":1}})",
     {}, ready(48000, 48000, 2, 2, 16000, "Desk Speakers")},
    {"StreamConfigurationUnreadableCountsNoBuffers", R"({"fail":{"readStreamConfiguration":"who?"}})",
     {}, ready(48000, 48000, 1, 0, 16000)},
};

class ReadyEventEndToEnd : public testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyEventEndToEnd, KeysValuesAndKinds) {
  const ReadyCase& c = GetParam();
  SimRun run(c.scenario, c.arguments);
  const auto line = run.waitUntilArmed();
  ASSERT_TRUE(line) << run.child().stderrText();
  // The local name hides the helper function ready() from here on.
  const nlohmann::json ready = nlohmann::json::parse(*line);
  // nlohmann compares numbers by value across kinds, so 48000 and 48000.0 are equal here.
  EXPECT_EQ(ready, c.ready) << *line;
  // A rate written as 48000 would parse as an integer and fail; it needs a fraction or an
  // exponent, as in 48000.0.
  for (const char* key : {"inputSampleRate", "tapSampleRate", "outputSampleRate"}) {
    EXPECT_TRUE(ready[key].is_number_float()) << key << " in " << *line;
  }
  // The reverse holds for counts: 1.0 would fail.
  for (const char* key : {"inputChannels", "aggregateInputBuffers"}) {
    EXPECT_TRUE(ready[key].is_number_integer()) << key << " in " << *line;
  }
  run.child().sendSignal(SIGTERM);
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(0));
  EXPECT_EQ(run.child().lines().front(), *line);  // nothing before "ready"
}

// The row name becomes part of the test name, so it must be unique in its table and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, ReadyEventEndToEnd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

}  // namespace
