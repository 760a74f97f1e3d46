// The command line as the running executable reads it: the rate "ready" reports for the
// audio on standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

// Starts the simulated tool with the arguments of a table row and reads the output rate back from
// its "ready" line. A value that is not a number as a whole must leave the default of 16000 and
// still let the tool start, which is why the test waits for "ready" in the rejected cases too.
// SIGTERM then has to end the run with status 0.
struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  double outputSampleRate;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// The hexadecimal row is 0x1.77 = 375/256, times 2 to the 15th, which is 48000. With a repeated
// option the first occurrence decides, even when its value is no number. An option name that
// follows --sample-rate is taken as its value, so that row stays at 16000.
const OptionCase kOptionCases[] = {
    {"NoArguments", {}, 16000},
    {"Plain", {"--sample-rate", "48000"}, 48000},
    {"Exponent", {"--sample-rate", "4.8e4"}, 48000},
    {"HexFloat", {"--sample-rate", "0x1.77p15"}, 48000},
    {"Fraction", {"--sample-rate", "22050.5"}, 22050.5},
    {"HighestServed", {"--sample-rate", "768000"}, 768000},
    {"LastArgument", {"--sample-rate"}, 16000},
    {"LeadingSpace", {"--sample-rate", " 48000"}, 16000},
    {"TrailingSpace", {"--sample-rate", "48000 "}, 16000},
    {"UnitSuffix", {"--sample-rate", "48000Hz"}, 16000},
    {"DecimalComma", {"--sample-rate", "48000,5"}, 16000},
    {"NameAndValueInOneArgument", {"--sample-rate=48000"}, 16000},
    {"FirstOccurrenceNotANumber", {"--sample-rate", "fast", "--sample-rate", "48000"}, 16000},
    {"ValueLooksLikeAnOption", {"--sample-rate", "--assume-rate", "44100"}, 16000},
    {"OtherArgumentsIgnored", {"--verbose", "8000", "--sample-rate", "8000", "extra"}, 8000},
};

class SampleRateOptionEndToEnd : public testing::TestWithParam<OptionCase> {};

TEST_P(SampleRateOptionEndToEnd, ReadyReportsTheOutputRate) {
  const OptionCase& c = GetParam();
  SimRun run("", c.arguments);
  const auto ready = run.waitUntilArmed();
  ASSERT_TRUE(ready) << run.child().stderrText();
  // Exact equality is fine because the expected rates, 22050.5 included, have exact double values;
  // a missing key fails as well.
  EXPECT_EQ(eventNumber(*ready, "outputSampleRate"), c.outputSampleRate) << *ready;
  run.child().sendSignal(SIGTERM);
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(0));
}

INSTANTIATE_TEST_SUITE_P(Table, SampleRateOptionEndToEnd, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
